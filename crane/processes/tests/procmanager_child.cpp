// A stand-in companion program for the process manager tests. It reports how
// it was started into <cwd>/<name>.report and then behaves as the variable
// STUB_<NAME> says: "exit" ends at once; "stubborn" ignores SIGTERM and starts
// a grandchild that does the same (its pid in <name>.grandchild); anything
// else waits for SIGTERM and ends.
#include <dirent.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string linkOf(const char* path) {
  char buf[512];
  ssize_t n = ::readlink(path, buf, sizeof buf - 1);
  if (n < 0) return "?";
  buf[n] = 0;
  return buf;
}

int openFds() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n - 1;  // the directory stream itself
}

void sleepForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string name = argv[0];
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (FILE* f = std::fopen((name + ".report").c_str(), "w")) {
    std::fprintf(f, "argc=%d\n", argc);
    for (int i = 1; i < argc; ++i) std::fprintf(f, "arg=%s\n", argv[i]);
    std::fprintf(f, "pgid_is_pid=%d\n", ::getpgid(0) == ::getpid() ? 1 : 0);
    std::fprintf(f, "stdin=%s\nstdout=%s\nstderr=%s\n", linkOf("/proc/self/fd/0").c_str(),
                 linkOf("/proc/self/fd/1").c_str(), linkOf("/proc/self/fd/2").c_str());
    std::fprintf(f, "fds=%d\n", openFds() - 1);  // minus this report file
    std::fclose(f);
  }
  std::string upper = name;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const char* mode = std::getenv(("STUB_" + upper).c_str());
  std::string m = mode ? mode : "";
  if (m == "exit") return 0;
  if (m == "stubborn") {
    std::signal(SIGTERM, SIG_IGN);
    pid_t g = ::fork();
    if (g == 0) sleepForever();
    if (FILE* f = std::fopen((name + ".grandchild").c_str(), "w")) {
      std::fprintf(f, "%d\n", static_cast<int>(g));
      std::fclose(f);
    }
    sleepForever();
  }
  sleepForever();  // SIGTERM at its default ends us
}
