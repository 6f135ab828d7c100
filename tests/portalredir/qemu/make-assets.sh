#!/bin/sh
# Puts together what the virtual machine of the module test boots: Debian's
# kernel (the linux-image package matching the headers the module was built
# against, fetched with apt-get download and unpacked, never installed) and
# an initramfs with busybox, the host's iptables and ip with their
# libraries, the netfilter modules, xt_PORTALREDIR.ko, the extension and the
# test's init script.
#
# make-assets.sh OUT_DIR KERNEL_RELEASE MODULE_KO EXTENSION_SO INIT_SCRIPT
set -eu
out=$1 release=$2 module=$3 extension=$4 init=$5
xtdir=$(pkg-config --variable=xtlibdir xtables)

mkdir -p "$out"
cd "$out"
if [ ! -f "image/boot/vmlinuz-$release" ]; then
  rm -rf image ./*.deb
  # apt drops privileges for downloads where it can; here it cannot, and
  # says so on stderr. The package lands in the current directory.
  fetch() { apt-get download -q "linux-image-$release" 2>&1 | grep -v "unsandboxed" || true; }
  fetch
  # Package lists that are stale or missing (a machine set up earlier): refresh once.
  if ! ls linux-image-"$release"_*.deb >/dev/null 2>&1; then
    apt-get update -qq
    fetch
  fi
  ls linux-image-"$release"_*.deb >/dev/null
  dpkg-deb -x linux-image-"$release"_*.deb image
fi
moddir=image/lib/modules/$release/kernel

rm -rf root
mkdir -p root/bin root/sbin root/proc root/sys root/dev root/tmp root/run root/etc \
  root/modules root/xtables root/www/cgi-bin root/lib64

cp /bin/busybox root/bin/busybox
for applet in $(root/bin/busybox --list); do
  [ -e "root/bin/$applet" ] || ln -s busybox "root/bin/$applet"
done

# A program or library with every library it needs, at the same paths.
copy_with_libs() {
  for f in "$@"; do
    cp -L --parents "$f" root/
    ldd "$f" 2>/dev/null | grep -o '/[^ ]*' | while read -r lib; do
      [ -e "root$lib" ] || cp -L --parents "$lib" root/
    done
  done
}
copy_with_libs /usr/sbin/xtables-nft-multi /usr/bin/ip "$xtdir"/*.so
ln -s /usr/sbin/xtables-nft-multi root/sbin/iptables
ln -s /usr/bin/ip root/sbin/ip

# Dependencies first; crc32c_generic is what libcrc32c asks the crypto
# layer for when it loads.
n=10
for m in crypto/crc32c_generic lib/libcrc32c net/netfilter/nfnetlink \
         net/netfilter/nf_tables net/netfilter/x_tables net/netfilter/nft_compat \
         drivers/net/veth; do
  cp "$moddir/$m.ko" "root/modules/$n-$(basename "$m").ko"
  n=$((n + 1))
done
cp "$module" root/xt_PORTALREDIR.ko
cp "$extension" root/xtables/
cp "$init" root/init
chmod 755 root/init

echo "real server page" >root/www/index.html
printf '#!/bin/sh\nprintf "Content-Type: text/plain\\r\\n\\r\\nreal server %%s " "$REQUEST_METHOD"\nhead -c "${CONTENT_LENGTH:-0}"\n' \
  >root/www/cgi-bin/echo
chmod 755 root/www/cgi-bin/echo

(cd root && find . | /bin/busybox cpio -o -H newc 2>/dev/null) | gzip -1 >initramfs.gz
ln -sf "image/boot/vmlinuz-$release" vmlinuz
echo "assets ready in $out"
