// RunSelf's tests. The child RunSelf starts is this test program itself: its
// main (which takes precedence over gtest_main's) acts as the child when
// kChildVar is set, and runs the tests otherwise.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/sys/sys.h"
#include "tests/support/light.h"

namespace vestrano::sys {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr const char* kChildVar = "VESTRANO_SYS_CHILD_TEST";

void say(const std::string& s) {
  std::fputs(s.c_str(), stdout);
  std::fflush(stdout);
}

// Starts a process that sleeps a minute holding standard output; its pid.
pid_t grandchild() {
  pid_t pid = fork();
  if (pid == 0) {
    sleep(60);
    _exit(0);
  }
  return pid;
}

// ---- the child ----
// eco CODE ARGS...  the mode, each argument in brackets, how many entries of
//                   kChildVar the environment has, VESTRANO_SYS_CHILD_EXTRA,
//                   the bytes on standard input and the descriptors above 2;
//                   exits with CODE
// dormir            starts a grandchild, tells its pid, sleeps a minute
// abandonar         starts a grandchild, tells its pid, exits 0
// callar            writes "a", closes standard output, exits 4 a moment later
// mucho             writes 3 MB, exits 7
// violar, abortar   ends by SIGSEGV, by abort()
// memoria           takes 1 GB of address space: "asignado" (0) or "sin memoria" (3)
// borrado           removes its own executable, then RunSelf: the error (0)
int childMain(const std::string& mode, const std::vector<std::string>& args) {
  std::fputs("ruido en la salida de errores\n", stderr);
  if (mode == "eco" && args.size() >= 2) {
    std::string out = "modo=" + mode + "\n";
    for (size_t i = 2; i < args.size(); ++i) out += "[" + args[i] + "]\n";
    int entries = 0;
    const std::string prefix = std::string(kChildVar) + "=";
    for (char** e = environ; *e != nullptr; ++e) entries += std::strncmp(*e, prefix.c_str(), prefix.size()) == 0;
    out += "entradas=" + std::to_string(entries) + "\n";
    const char* extra = getenv("VESTRANO_SYS_CHILD_EXTRA");
    out += "extra=" + std::string(extra ? extra : "(ninguna)") + "\n";
    char b[16];
    out += "entrada=" + std::to_string(read(0, b, sizeof b)) + "\n";
    out += "descriptores=";
    if (DIR* d = opendir("/proc/self/fd")) {
      while (dirent* e = readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(d)) out += std::string(e->d_name) + " ";
      }
      closedir(d);
    }
    say(out + "\n");
    return std::atoi(args[1].c_str());
  }
  if (mode == "dormir" || mode == "abandonar") {
    say("empezado\n");
    say("nieto=" + std::to_string(grandchild()) + "\n");
    if (mode == "dormir") sleep(60);
    return 0;
  }
  if (mode == "callar") {
    say("a");
    close(1);
    usleep(200 * 1000);
    return 4;
  }
  if (mode == "mucho") {
    std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
    std::string block;
    while (block.size() < 65536) block += line;
    for (size_t written = 0; written < (size_t{3} << 20); written += block.size()) {
      std::fwrite(block.data(), 1, block.size(), stdout);
    }
    std::fflush(stdout);
    return 7;
  }
  if (mode == "violar") raise(SIGSEGV);
  if (mode == "abortar") abort();
  if (mode == "memoria") {
    static void* volatile taken;
    taken = std::malloc(size_t{1} << 30);
    say(taken != nullptr ? "asignado\n" : "sin memoria\n");
    return taken != nullptr ? 0 : 3;
  }
  if (mode == "borrado") {
    auto exe = ExecutablePath();
    if (!exe || ::unlink(exe->c_str()) != 0) return 2;
    auto end = RunSelf(kChildVar, "eco", {"0"}, ChildLimits{});
    if (end) return 1;
    say(end.error().text() + "\n");
    return 0;
  }
  return 99;
}

// ---- the tests ----

// No child is left behind, not even unreaped.
bool noChildren() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

// Whether the process pid has gone (or is only left for its parent to reap).
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");  // a size of 0: read as a stream
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  return stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0);
}

pid_t grandchildOf(const std::string& out) {
  size_t at = out.find("nieto=");
  return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + 6);
}

ChildLimits limitsOf(milliseconds time, uint64_t memory = uint64_t{512} << 20, size_t max_output = 1 << 20) {
  ChildLimits l;
  l.time = time;
  l.memory_bytes = memory;
  l.max_output = max_output;
  return l;
}

TEST(RunSelf, HowTheChildEnds) {
  struct Case {
    const char* name;
    const char* mode;
    std::vector<std::string> args;
    ChildLimits limits;
    std::string out;  // the whole output; with max_output set low, its start
    bool exited;
    int code;
    std::string how;
  };
  const std::string many = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::string head;
  while (head.size() < 1000) head += many;
  head.resize(1000);
  const std::vector<Case> cases = {
      {"exit code and output", "eco", {"42", "uno"}, limitsOf(milliseconds(20000)),
       "modo=eco\n[uno]\nentradas=1\nextra=(ninguna)\nentrada=0\ndescriptores=\n", true, 42,
       "terminó con el código 42"},
      {"output beyond max_output is read and dropped", "mucho", {}, limitsOf(milliseconds(20000), uint64_t{512} << 20, 1000),
       head, true, 7, "terminó con el código 7"},
      {"standard output closed before the end", "callar", {}, limitsOf(milliseconds(20000)), "a", true, 4,
       "terminó con el código 4"},
      {"crash", "violar", {}, limitsOf(milliseconds(20000)), "", false, 0,
       "terminó por la señal 11 (Segmentation fault)"},
      {"abort", "abortar", {}, limitsOf(milliseconds(20000)), "", false, 0, "terminó por la señal 6 (Aborted)"},
      {"1 GB beyond the memory limit", "memoria", {}, limitsOf(milliseconds(20000)), "sin memoria\n", true, 3,
       "terminó con el código 3"},
      {"1 GB within a larger limit", "memoria", {}, limitsOf(milliseconds(20000), uint64_t{4} << 30),
       "asignado\n", true, 0, "terminó con el código 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = RunSelf(kChildVar, c.mode, c.args, c.limits);
    ASSERT_TRUE(end.has_value()) << end.error().text();
    EXPECT_EQ(end->out, c.out);
    EXPECT_EQ(end->exited, c.exited);
    EXPECT_EQ(end->code, c.code);
    EXPECT_FALSE(end->timed_out);
    EXPECT_EQ(end->how, c.how);
    EXPECT_TRUE(noChildren());
  }
}

TEST(RunSelf, ArgumentsEnvironmentAndStreams) {
  // The variable replaces an inherited one of the same name; the rest of the
  // environment passes. A descriptor opened without close-on-exec (as a
  // library's socket may be) does not reach the child.
  setenv(kChildVar, "heredado", 1);
  setenv("VESTRANO_SYS_CHILD_EXTRA", "pasa", 1);
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  const std::vector<std::string> args = {"0", "dos palabras", "comillas \"dobles\" y 'simples'", "",
                                         "ñandú € 日本", "barra\\", "línea\nnueva", "$HOME *"};
  auto end = RunSelf(kChildVar, "eco", args, ChildLimits{});
  close(leaky);
  unsetenv(kChildVar);
  unsetenv("VESTRANO_SYS_CHILD_EXTRA");
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_EQ(end->out,
            "modo=eco\n[dos palabras]\n[comillas \"dobles\" y 'simples']\n[]\n[ñandú € 日本]\n[barra\\]\n"
            "[línea\nnueva]\n[$HOME *]\nentradas=1\nextra=pasa\nentrada=0\ndescriptores=\n");
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
}

TEST(RunSelf, KilledAtTheTimeLimitWithWhatItStarted) {
  // A short limit, whether or not the child got far enough to say anything.
  auto start = Clock::now();
  auto end = RunSelf(kChildVar, "dormir", {}, limitsOf(milliseconds(300)));
  auto took = Clock::now() - start;
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_TRUE(end->timed_out);
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->how, "superó el límite de tiempo de 1 s");
  EXPECT_GE(took, milliseconds(300));
  EXPECT_LT(took, milliseconds(3000));
  EXPECT_TRUE(noChildren());

  // Long enough to start a grandchild, which holds the pipe: it is not
  // waited for, and it is killed too.
  start = Clock::now();
  end = RunSelf(kChildVar, "dormir", {}, limitsOf(milliseconds(2000)));
  took = Clock::now() - start;
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_TRUE(end->timed_out);
  EXPECT_EQ(end->how, "superó el límite de tiempo de 2 s");
  EXPECT_TRUE(end->out.starts_with("empezado\nnieto=")) << end->out;
  EXPECT_LT(took, milliseconds(5000));
  const pid_t nieto = grandchildOf(end->out);
  ASSERT_GT(nieto, 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return gone(nieto); }, std::chrono::seconds(5)));
  EXPECT_TRUE(noChildren());
}

TEST(RunSelf, WhatAChildLeavesRunningDoesNotHoldTheAnswer) {
  const auto start = Clock::now();
  auto end = RunSelf(kChildVar, "abandonar", {}, limitsOf(milliseconds(20000)));
  const auto took = Clock::now() - start;
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_TRUE(end->exited);
  EXPECT_EQ(end->code, 0);
  EXPECT_FALSE(end->timed_out);
  EXPECT_LT(took, milliseconds(5000));
  const pid_t nieto = grandchildOf(end->out);
  ASSERT_GT(nieto, 0);
  EXPECT_TRUE(testsupport::WaitFor([&] { return gone(nieto); }, std::chrono::seconds(5)));
}

TEST(RunSelf, ThreadsRunChildrenAtOnce) {
  // Each thread's child holds only its own pipe: every answer is whole and
  // its own, and no run waits for another's child.
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&outs, i] {
      for (int round = 0; round < 3; ++round) {
        auto end = RunSelf(kChildVar, "eco", {std::to_string(i), "hilo " + std::to_string(i)}, ChildLimits{});
        outs[i] += end ? end->out.substr(0, end->out.find("entradas")) + end->how + "\n" : end.error().text();
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outs.size(); ++i) {
    std::string one = "modo=eco\n[hilo " + std::to_string(i) + "]\nterminó con el código " + std::to_string(i) + "\n";
    EXPECT_EQ(outs[i], one + one + one);
  }
  EXPECT_TRUE(noChildren());
}

TEST(RunSelf, AChildReapedByTheSystemIsNotWaitedFor) {
  // With SIGCHLD ignored the system reaps the child itself: its end is
  // still seen at once, only its exit code is lost.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  const auto start = Clock::now();
  auto end = RunSelf(kChildVar, "eco", {"3", "x"}, limitsOf(milliseconds(20000)));
  const auto took = Clock::now() - start;
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_TRUE(end.has_value()) << end.error().text();
  EXPECT_FALSE(end->timed_out);
  EXPECT_FALSE(end->exited);
  EXPECT_EQ(end->how, "terminó sin estado conocido: No child processes");
  EXPECT_TRUE(end->out.starts_with("modo=eco\n[x]\n")) << end->out;
  EXPECT_LT(took, milliseconds(5000));
}

TEST(RunSelf, AnExecutableThatIsGoneIsAnError) {
  // A copy of this program removes itself, then asks for its child.
  testsupport::TempDir tmp("child_test");
  const std::string copy = tmp.Join("copia");
  auto self = ExecutablePath();
  ASSERT_TRUE(self.has_value());
  fs::copy_file(*self, copy);
  fs::permissions(copy, fs::perms::owner_all);
  testsupport::RunOptions o;
  o.env = {std::string(kChildVar) + "=borrado"};
  auto r = testsupport::Run({copy}, o);
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "proceso: exec " + copy + " (deleted): No such file or directory\n");
}

}  // namespace
}  // namespace vestrano::sys

int main(int argc, char** argv) {
  if (const char* mode = getenv(vestrano::sys::kChildVar)) {
    return vestrano::sys::childMain(mode, std::vector<std::string>(argv, argv + argc));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
