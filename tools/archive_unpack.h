// Unpacking the gzip-compressed tar archive of an image into a directory,
// safely for an archive nobody vouches for (a configuration backup can come
// from anywhere, and the unpack runs as root into /var at every boot).
//
// The real gzip and tar do the work. The archive's members pass through a
// filter between them, so tar only ever sees regular files and directories;
// it unpacks them into a fresh private directory inside the target, and the
// kept entries are then moved into place without following any link of the
// target. Owners and special mode bits are never taken from the archive.
//
// Whatever the archive holds, the work stays within a device's means: a
// member's extension headers are few and bounded, the tree is at most 64
// levels deep, and the walks over it hold a few descriptors whatever its
// depth. Everything the archive decides is checked before anything is
// moved into the target, and the private directory is always removed.
#ifndef GW_ARCHIVE_UNPACK_H
#define GW_ARCHIVE_UNPACK_H

enum UnpackResult {
  UNPACK_OK = 0,
  // A member with an absolute name or a ".." component: nothing unpacked.
  UNPACK_UNSAFE_NAME,
  // gzip or tar failed, or the archive is damaged (also: a member nested
  // too deep, or carrying too many extension headers): nothing unpacked.
  UNPACK_FAILED,
  // The device could not do the work (no private directory, no process,
  // an entry that could not be moved): not the archive's fault.
  UNPACK_LOCAL_FAILURE,
};

// Unpacks the gzip-compressed tar archive at `archive` into the directory
// `target`. Each member that is left out (a link, device node or fifo, or one
// whose place in the target is taken by a link or a directory) is named on a
// line of standard output; the others land as files and directories owned by
// the caller, without setuid, setgid or sticky bits and without group or
// other write permission.
UnpackResult unpack_archive(const char *archive, const char *target);

#endif
