// User behaviour control: blocks chosen applications for chosen LAN hosts,
// optionally within a time window. The UserBehavior rows are compiled into
// the mangle chain user_behavior, entered from mangle FORWARD for every
// forwarded packet. Applications are recognised by the ndpi match with the
// application's name as its option; the download service also by the
// address set xunlei (filled by dnsmasq), the application "qq" also by two
// texts in the packet.
#ifndef NETORCHD_BEHAVIOR_H
#define NETORCHD_BEHAVIOR_H

// Empties user_behavior and appends the DROP rules of every enabled blocking
// row in table order. A row whose addresses, time window or application
// name fail their form adds no rule; an application name of a class that
// fails adds no rule of its own; the other rows and names go on.
void apply_user_behavior();

#endif
