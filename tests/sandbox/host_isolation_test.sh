#!/bin/sh
# Checks from the host that the device sandbox keeps everything to itself:
# a sandbox changes files, firewall, traffic control, interfaces, routes,
# kernel tunables and the host name, and afterwards the host's view of all
# of them is unchanged; processes left inside die with the sandbox; the exit
# status is the command's. Run by ctest on the host (not inside a sandbox).
#   host_isolation_test.sh DEVBOX
set -u
devbox=${1:?usage: host_isolation_test.sh DEVBOX}
passed=0
failed=0
ok() { passed=$((passed + 1)); }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }

# Everything the sandbox below changes, as the host sees it. (Only reads.)
tunables="kernel/threads-max kernel/hostname net/ipv4/ip_forward
 net/netfilter/nf_conntrack_max net/core/netdev_max_backlog
 net/ipv4/neigh/default/gc_thresh1 net/ipv4/conf/all/proxy_arp"
snapshot() {
  iptables -S; iptables -t nat -S; iptables -t mangle -S
  ebtables -L 2>&1; ipset list -n 2>&1
  ip -o link show | sed 's/ qlen [0-9]*//'; ip -o addr show; ip route show table all
  ip rule show; ip netns list; tc qdisc show; hostname
  for t in $tunables; do printf '%s=' "$t"; cat /proc/sys/$t 2>&1; done
  cat /proc/irq/*/smp_affinity 2>/dev/null | md5sum
  grep -c . /proc/self/mountinfo
  # Entries the rig itself could leave behind by writing before it covers a
  # directory (mount's /run/mount, ip's /run/netns, the scratch space).
  ls -a /run /run/lock /etc /var /dev /usr/bin /usr/sbin /usr/libexec
}

marker=devbox-isolation-$$
tunables_line=$(echo $tunables)
snapshot >/tmp/$marker.before 2>&1

# The script refuses to change anything unless it really is in other
# namespaces with a private /proc/sys, so a broken sandbox fails this test
# instead of damaging the host.
host_ns="$(readlink /proc/self/ns/net) $(readlink /proc/self/ns/mnt) $(readlink /proc/self/ns/uts)"
"$devbox" -- /usr/bin/dash -c "
  set -e
  for ns in net mnt uts; do
    case ' $host_ns ' in *\" \$(readlink /proc/self/ns/\$ns) \"*) echo same \$ns namespace; exit 1 ;; esac
  done
  [ \$(stat -f -c %T /proc/sys) = tmpfs ] && [ \$(stat -f -c %T /proc/irq) = tmpfs ]
  [ \$(stat -f -c %T /etc) = overlayfs ] && [ \$(stat -f -c %T /usr) = overlayfs ]
  [ \$(stat -f -c %T /dev) = overlayfs ] && [ \$(stat -f -c %T /var) = tmpfs ]
  for d in /etc /usr/sbin /usr/bin /var /run /tmp /dev /var/config; do echo x >\$d/$marker; done
  iptables -A INPUT -i eth1 -j DROP
  iptables -t nat -A POSTROUTING -o eth0 -j MASQUERADE
  iptables -t mangle -N $marker
  ebtables -A FORWARD -i eth1 -j DROP
  ipset create $marker hash:ip
  brctl addbr br0; brctl addif br0 eth2; ip link set br0 up
  ip addr add 10.12.0.1/24 dev br0
  ip route add 10.13.0.0/16 via 10.12.0.2
  ip rule add fwmark 7 table 7
  tc qdisc add dev eth0 root handle 1: htb default 1
  ip netns add $marker
  for t in $tunables_line; do echo 5 >/proc/sys/\$t; done
  for f in /proc/irq/*/smp_affinity; do echo 1 >\$f; done
  hostname $marker
  sleep 3000 &
  echo done
" >/tmp/$marker.inside 2>&1
rc=$?
if [ $rc = 0 ] && grep -qx done /tmp/$marker.inside; then ok; else
  bad "changes inside the sandbox failed (rc $rc):"; cat /tmp/$marker.inside
fi

snapshot >/tmp/$marker.after 2>&1
if cmp -s /tmp/$marker.before /tmp/$marker.after; then ok; else
  bad "host state changed:"; diff /tmp/$marker.before /tmp/$marker.after
fi
for d in /etc /usr/sbin /usr/bin /var /run /dev /var/config; do
  if [ -e $d/$marker ]; then bad "$d/$marker reached the host"; rm -f $d/$marker; else ok; fi
done
# /tmp is the one place the host side writes to itself.
[ -e /tmp/$marker ] && bad "/tmp/$marker reached the host" || ok
if pgrep -x sleep -a 2>/dev/null | grep -q ' 3000$'; then bad "a process outlived its sandbox"; else ok; fi

# Exit status: the command's, also for a missing command and a signal.
for case in "0:true" "1:false" "7:/usr/bin/dash -c 'exit 7'" "127:no-such-program-$$" \
  "143:/usr/bin/dash -c 'kill -TERM \$\$'"; do
  want=${case%%:*}
  eval "\"\$devbox\" -- ${case#*:}" >/dev/null 2>&1
  got=$?
  [ "$got" = "$want" ] && ok || bad "exit status of '${case#*:}': $got, want $want"
done

# Killing the sandbox from outside (ctest on a time-out) ends its processes.
"$devbox" -- sleep 3001 &
box=$!
i=0
until pgrep -x sleep -a | grep -q ' 3001$' || [ $i -gt 50 ]; do sleep 0.1; i=$((i + 1)); done
kill -9 $box
wait $box 2>/dev/null
i=0
while pgrep -x sleep -a | grep -q ' 3001$' && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
if pgrep -x sleep -a | grep -q ' 3001$'; then bad "killed sandbox left its process"; else ok; fi

rm -f /tmp/$marker.before /tmp/$marker.after /tmp/$marker.inside
echo "$passed passed, $failed failed"
[ $failed = 0 ]
