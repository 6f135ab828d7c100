// xt_PORTALREDIR.ko in a real kernel: Debian's kernel booted under qemu
// (software emulation) with an initramfs whose init script (qemu/init) loads
// the module, adds a PORTALREDIR rule in the mangle table and sends requests
// from a client network namespace to a real web server behind the rule.
// The init script reports on the console; this test checks the reports.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>

namespace {

struct Console {
  std::string text;                           // whole console, CRs removed
  std::map<std::string, std::string> blocks;  // decoded ==BEGIN name== blocks
};

std::string from_hex(const std::string &hex) {
  std::string out, digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out += char(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

Console boot() {
  const std::string dir = PORTALREDIR_VM_DIR;
  // KVM is not used: where it is offered inside other virtual machines it
  // can hang, and emulation boots this kernel in a few seconds anyway.
  const std::string cmd =
      "timeout 400 qemu-system-x86_64 -accel tcg -cpu max -m 512 -smp 1"
      " -nodefaults -no-user-config -display none -serial stdio -no-reboot"
      " -kernel " +
      dir + "/vmlinuz -initrd " + dir +
      "/initramfs.gz"
      " -append 'console=ttyS0 loglevel=1 panic=-1 rdinit=/init' 2>&1";
  Console con;
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return con;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) con.text.append(buf, n);
  pclose(p);
  std::string clean;
  for (char c : con.text)
    if (c != '\r') clean += c;
  con.text = clean;
  for (size_t at = 0; (at = con.text.find("==BEGIN ", at)) != std::string::npos;) {
    size_t name_end = con.text.find("==\n", at);
    if (name_end == std::string::npos) break;
    std::string name = con.text.substr(at + 8, name_end - at - 8);
    size_t end = con.text.find("==END " + name + "==", name_end);
    if (end == std::string::npos) break;
    con.blocks[name] = from_hex(con.text.substr(name_end + 3, end - name_end - 3));
    at = end;
  }
  return con;
}

const std::string kAddress =
    "portal.example.net:8080/wifi/login/?gw_address=10.0.0.1&gw_port=2060&gw_id=GW01"
    "&ip=10.0.0.2&mac=02:00:00:00:00:02&url=http://";

TEST(ModuleInKernel, RedirectsGetRequestsAndPassesTheRest) {
  const Console con = boot();
  ASSERT_NE(con.text.find("==DONE=="), std::string::npos) << con.text;
  for (const char *step : {"insmod", "network", "rule", "delete", "rmmod"})
    EXPECT_NE(con.text.find(std::string("==STEP ") + step + " 0=="), std::string::npos)
        << step << "\n"
        << con.text;
  EXPECT_EQ(con.text.find("==FAILED"), std::string::npos) << con.text;

  auto block = [&](const std::string &name) {
    auto it = con.blocks.find(name);
    return it == con.blocks.end() ? std::string("<missing>") : it->second;
  };

  // The saved rule keeps every option.
  EXPECT_EQ(block("saved"),
            "-P PREROUTING ACCEPT\n"
            "-A PREROUTING -i gw0 -p tcp -j PORTALREDIR --server-url portal.example.net "
            "--gw_ip 10.0.0.1 --gw_id GW01 --port 2060 --s-port 8080 --path /wifi/\n");

  const std::string page =
      "<html><head><title></title><script>(function(){window.location.href="
      "\"http://" +
      kAddress +
      "www.example.com/index.html\";})();</script>"
      "</head><body></body></html>";
  EXPECT_EQ(block("get"),
            "HTTP/1.1 200 Output Follows\r\nContent-Type: text/html\r\nContent-length: " +
                std::to_string(page.size()) +
                "\r\nServer: Embedded Server\r\nAccess-Control-Allow-Origin: *\r\n"
                "Cache-Control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
                "Connection: close\r\nExpires: 0\r\n\r\n" +
                page);
  EXPECT_EQ(block("android"),
            "HTTP/1.1 302 Moved Permanently\r\nLocation: http://" + kAddress +
                "www.example.com/a%3Fb%3D1\r\nAccess-Control-Allow-Origin: * \r\n"
                "Content-Type:text/html; charset=iso-8859-1\r\nContent-length: 0\r\n"
                "Cache-control: no-cache, no-store, must-revalidate\r\nPragma: no-cache\r\n"
                "Connection: close\r\nExpires: 0\r\n\r\n");
  const std::string probe = block("probe");
  EXPECT_EQ(probe.substr(0, 17), "HTTP/1.0 200 OK\r\n") << probe;
  EXPECT_NE(probe.find(kAddress + "captive.apple.com/hotspot-detect.html"), std::string::npos)
      << probe;

  // What the target does not take reaches the real server.
  EXPECT_NE(block("post").find("real server POST hello"), std::string::npos) << block("post");
  EXPECT_NE(block("https-port").find("real server page"), std::string::npos) << block("https-port");
  // A GET it cannot parse is dropped without an answer.
  EXPECT_EQ(block("bad-host"), "");

  const std::string dmesg = block("dmesg");
  for (const char *bad : {"BUG", "WARNING", "Oops", "Call Trace", "general protection"})
    EXPECT_EQ(dmesg.find(bad), std::string::npos) << bad << "\n" << dmesg;
}

}  // namespace
