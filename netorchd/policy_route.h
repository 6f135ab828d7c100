// Policy routing and load balancing (the load balancer mwan3 lives outside
// this code base).
#ifndef NETORCHD_POLICY_ROUTE_H
#define NETORCHD_POLICY_ROUTE_H

// Restarts mwan3 so that it reads the rule file, and its watchdog.
void restart_mwan3();

#endif
