// Files that change or are not what they seem: a mapped model cut short under its map, and an
// output name that is not a regular file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/atomic_file.h"
#include "platform/guarded_map.h"
#include "scratch_files.h"

namespace brenlow::platform {
namespace {

using test::slurp;
using test::spit;

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) { return test::scratch_dir("file_guards_test", name); }

// Reads every byte of a map the way a scan does (the sum keeps the reads from being dropped).
unsigned long sum(const char* p, std::size_t n) {
  const volatile unsigned char* v = reinterpret_cast<const volatile unsigned char*>(p);
  unsigned long s = 0;
  for (std::size_t i = 0; i < n; ++i) s += v[i];
  return s;
}

TEST(GuardedMap, FileCutShortUnderTheMapReadsZerosAndIsReported) {
  const fs::path file = scratch("cut") / "model.ifc";
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  spit(file, std::string(4 * page, 'x'));

  std::optional<std::string> seen;
  {
    InputWatch watch;
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto m = GuardedMap::map(fd, 4 * page, "model.ifc");
    ::close(fd);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(sum(m->data(), page), 'x' * page);
    EXPECT_FALSE(m->lost_pages());

    fs::resize_file(file, page + 10);
    // The first page and the ten bytes after it are still the file's; the rest reads as zeros.
    EXPECT_EQ(sum(m->data(), 4 * page), 'x' * (page + 10));
    EXPECT_TRUE(m->lost_pages());
    seen = watch.changed_input();
    EXPECT_EQ(changed_input_on_this_thread(), seen);
  }
  EXPECT_EQ(seen, "model.ifc");
  EXPECT_EQ(changed_input_on_this_thread(), std::nullopt);  // the watch has ended
}

TEST(GuardedMap, AtomicFileRefusesToCommitFromACutInput) {
  const fs::path dir = scratch("commit");
  const fs::path in = dir / "in.ifc", out = dir / "out.ifc";
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  spit(in, std::string(2 * page, 'x'));
  spit(out, "old");

  InputWatch watch;
  const int fd = ::open(in.c_str(), O_RDONLY);
  auto m = GuardedMap::map(fd, 2 * page, in.string());
  ::close(fd);
  ASSERT_TRUE(m.has_value());
  auto f = AtomicFile::create(out.string());
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE(f->write("new").has_value());
  fs::resize_file(in, 0);
  (void)sum(m->data(), 2 * page);
  auto c = f->commit();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().render(), "not written: the input " + in.string() + " was cut short while it was being read");
  EXPECT_EQ(slurp(out), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// A SIGBUS outside our maps goes to the handler that was there before ours, also when that
// handler was installed after ours (it is put behind ours again at the next map). Run in a child
// process, since the signal ends it.
int child_status(void (*install_previous)(), bool previous_after_ours) {
  const fs::path dir = scratch(previous_after_ours ? "chain_after" : "chain_before");
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  spit(dir / "ours", std::string(2 * page, 'x'));
  spit(dir / "theirs", std::string(2 * page, 'y'));
  const pid_t pid = fork();
  if (pid == 0) {
    if (!previous_after_ours) install_previous();
    const int a = ::open((dir / "ours").c_str(), O_RDONLY);
    auto first = GuardedMap::map(a, 2 * page, "ours");
    if (previous_after_ours) {
      install_previous();
      auto second = GuardedMap::map(a, 2 * page, "ours");  // puts ours in front again
    }
    // Our map survives being cut short ...
    ::ftruncate(::open((dir / "ours").c_str(), O_RDWR), 0);
    if (!first || sum(first->data(), 2 * page) != 0 || !first->lost_pages()) _exit(1);
    // ... a foreign one does not: the previous handler gets its fault.
    const int b = ::open((dir / "theirs").c_str(), O_RDWR);
    const char* foreign = static_cast<const char*>(::mmap(nullptr, 2 * page, PROT_READ, MAP_SHARED, b, 0));
    ::ftruncate(b, 0);
    (void)sum(foreign, 2 * page);
    _exit(2);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

TEST(GuardedMap, OtherFaultsGoToThePreviousHandlerOrTheDefaultAction) {
  auto exit_43 = [] {
    struct sigaction act {};
    act.sa_handler = [](int) { _exit(43); };
    sigaction(SIGBUS, &act, nullptr);
  };
  for (bool after : {false, true}) {
    SCOPED_TRACE(after ? "previous handler installed after ours" : "previous handler installed first");
    const int status = child_status(exit_43, after);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 43);
  }
  const int status = child_status([] { signal(SIGBUS, SIG_DFL); }, false);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGBUS);
}

TEST(AtomicFile, OnlyARegularFileIsEverReplaced) {
  const fs::path dir = scratch("names");
  spit(dir / "target.ifc", "precious");
  fs::create_directories(dir / "dir.ifc");
  ASSERT_EQ(::mkfifo((dir / "fifo.ifc").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir / "sock.ifc").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(dir / "target.ifc", dir / "link.ifc");
  fs::create_symlink(dir / "nowhere.ifc", dir / "dangling.ifc");

  struct Case {
    std::string name;
    std::string error;
  };
  const std::string link_text =
      "the output name is a symbolic link; refusing to replace or follow it (name its target instead)";
  const Case cases[] = {
      {"dir.ifc", "Is a directory (os error 21)"},
      {"fifo.ifc", "the output name is a FIFO, not a regular file; refusing to replace it"},
      {"sock.ifc", "the output name is a socket, not a regular file; refusing to replace it"},
      {"link.ifc", link_text},
      {"dangling.ifc", link_text},
      {std::string("a\0b.ifc", 7), "embedded null byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write_temporary((dir / c.name).string(), "new");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().render(), c.error);
  }
  // Nothing was replaced, followed or left behind.
  EXPECT_EQ(slurp(dir / "target.ifc"), "precious");
  EXPECT_TRUE(fs::is_fifo(dir / "fifo.ifc"));
  EXPECT_TRUE(fs::is_socket(dir / "sock.ifc"));
  EXPECT_TRUE(fs::is_symlink(dir / "link.ifc") && fs::is_symlink(dir / "dangling.ifc"));
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 6);
  ::close(sock);

  // A name taken by a FIFO while the file was being written is refused at the rename.
  auto f = AtomicFile::create((dir / "late.ifc").string());
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(::mkfifo((dir / "late.ifc").c_str(), 0600), 0);
  auto c = f->commit();
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(fs::is_fifo(dir / "late.ifc"));

  // A regular file is replaced.
  auto replaced = write_temporary((dir / "target.ifc").string(), "new");
  ASSERT_TRUE(replaced.has_value());
  ASSERT_TRUE(replaced->publish().has_value());
  EXPECT_EQ(slurp(dir / "target.ifc"), "new");
}

}  // namespace
}  // namespace brenlow::platform
