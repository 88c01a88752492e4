/*
 * Exercises the local pipe inside one process, with both ends held by the test. The first group
 * checks what ListenPipe does to the file system: modes, stale sockets, foreign files and path
 * length. The second uses a fixture that listens, connects and accepts before each test, then
 * drives reads, writes, deadlines, shutdown and cancellation on that pair. Threads appear only
 * where a call has to be blocked while another one ends it.
 */
#include "os/local_pipe.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The result is a fixed point in time counted from this call, so the loops below call it again for
// each read or write.
std::chrono::steady_clock::time_point In(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// lstat reports a symbolic link as itself and does not follow it. The mask removes the file type
// and keeps the permission, setuid, setgid and sticky bits, so a comparison with 0700 is exact.
unsigned Mode(const std::string& path) {
  struct stat sb {};
  EXPECT_EQ(::lstat(path.c_str(), &sb), 0) << path;
  return sb.st_mode & 07777;
}

// A socket file at `path` that nobody listens on (an agent that was killed).
void LeaveStaleSocket(const std::string& path) {
  // bind creates the socket file and closing the descriptor does not remove it, so the path
  // remains with no listener behind it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(ListenPipe, MakesAPrivateDirectoryAndSocketAndRemovesItAtTheEnd) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(tmp.ok());
  const std::string dir = tmp.Join("run");
  const std::string path = dir + "/agent.sock";
  {
    // The listener lives only in this block, because its destructor is what removes the socket
    // that is looked for afterwards.
    auto l = os::ListenPipe(path);
    ASSERT_TRUE(l) << l.error().message();
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_TRUE(fs::is_socket(path));
    EXPECT_EQ((*l)->Path(), path);
    // A second listener finds the live one.
    auto second = os::ListenPipe(path);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().message().find("another process listens"), std::string::npos) << second.error().message();
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ListenPipe, TightensAnOpenDirectory) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.Join("run");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  auto l = os::ListenPipe(dir + "/agent.sock");
  ASSERT_TRUE(l) << l.error().message();
  EXPECT_EQ(Mode(dir), 0700u);
}

TEST(ListenPipe, ReplacesAStaleSocketButNothingElse) {
  testsupport::TempDir tmp;
  const std::string path = tmp.Join("agent.sock");
  // The directory is already private, so only what lies at the path decides the outcome.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0700), 0);
  LeaveStaleSocket(path);
  {
    auto l = os::ListenPipe(path);
    ASSERT_TRUE(l) << l.error().message();
    // Connecting shows that a live socket has taken the stale one's place. No Accept is needed, as
    // the kernel queues the connection.
    auto c = os::ConnectPipe(path);
    ASSERT_TRUE(c) << c.error().message();
  }
  std::ofstream(path) << "not a socket";
  auto l = os::ListenPipe(path);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("something else than a socket"), std::string::npos) << l.error().message();
  EXPECT_TRUE(fs::is_regular_file(path));
}

TEST(ListenPipe, APathOverTheAddressLimitIsAClearError) {
  testsupport::TempDir tmp;
  std::string path = tmp.path() + "/";
  // Pads the path to one byte over the limit: with a limit of 107 and a 20-byte prefix, 88 letters
  // give 108. The subtraction is unsigned, so the temporary directory's path has to be shorter
  // than that.
  path += std::string(os::MaxPipePathBytes() + 1 - path.size(), 'p');
  ASSERT_EQ(path.size(), os::MaxPipePathBytes() + 1);
  auto l = os::ListenPipe(path);
  ASSERT_FALSE(l);
  EXPECT_NE(l.error().message().find("more than the 107 bytes a local socket address holds"), std::string::npos)
      << l.error().message();
  auto c = os::ConnectPipe(path);
  ASSERT_FALSE(c);
  // At the limit it works.
  path.pop_back();
  auto at_limit = os::ListenPipe(path);
  EXPECT_TRUE(at_limit) << at_limit.error().message();
}

class PipeConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    auto l = os::ListenPipe(tmp_.Join("run/agent.sock"));
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    // Connecting returns as soon as the connection is queued, so the Accept that follows finds it
    // waiting and one thread can set up both ends.
    auto c = os::ConnectPipe(listener_->Path());
    ASSERT_TRUE(c) << c.error().message();
    client_ = std::move(*c);
    auto s = listener_->Accept(base::Context::Background());
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }
  // Members are destroyed in reverse order, so the connections and the listener, which removes its
  // socket, go before the directory.
  testsupport::TempDir tmp_;
  std::unique_ptr<os::PipeListener> listener_;
  std::unique_ptr<os::PipeConnection> client_;
  std::unique_ptr<os::PipeConnection> server_;
};

TEST_F(PipeConnectionTest, ThePeerIsWhatTheKernelSays) {
  const os::PipePeer& peer = server_->Peer();
  EXPECT_TRUE(peer.known);
  // Client and server are the same process here, so the peer's pid is the test's own.
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, ::geteuid());
  EXPECT_TRUE(peer.same_user);
  EXPECT_EQ(peer.administrator, ::geteuid() == 0);
}

TEST_F(PipeConnectionTest, ReadsWritesAndDeadlines) {
  ASSERT_TRUE(client_->Write("hello", In(1s)));
  std::array<char, 16> buf{};
  auto n = server_->Read(buf, In(1s));
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(std::string(buf.data(), *n), "hello");

  auto none = server_->Read(buf, In(20ms));
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(os::ErrPipeTimeout));

  // A peer that reads nothing: writes stop at the deadline.
  const std::string chunk(1 << 20, 'x');
  base::Status st;
  // Starts only because a new Status tests true, and stops at the first failed write. The 64
  // rounds offer up to 64 MiB, far more than a socket buffer usually holds.
  for (int i = 0; i < 64 && st; ++i) st = server_->Write(chunk, In(50ms));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(os::ErrPipeTimeout)) << st.error().message();

  // The client closes with data still unread, which Linux can report to the other side as a reset.
  // The server's Read has to turn that into a plain end of stream.
  client_->Close();
  std::vector<char> drain(1 << 16);
  base::Result<std::size_t> r;
  do r = server_->Read(drain, In(1s));
  while (r && *r > 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, 0u);  // the end of the stream
  auto w = server_->Write("x", In(1s));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(os::ErrPipeClosed)) << w.error().message();
}

// TryWrite takes what fits at once: all of a small write, part of a large
// one, nothing once the buffer is full; every byte it counts arrives, in
// order; a peer that is gone is ErrPipeClosed.
TEST_F(PipeConnectionTest, TryWriteWritesWhatFitsWithoutWaiting) {
  auto small = server_->TryWrite("hello");
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(*small, 5u);
  // Empty input gives 0 as well, so a 0 means a full buffer only when there was something to
  // write.
  auto nothing = server_->TryWrite("");
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0u);

  // These bytes are still unread in the pipe, so the client will receive them first.
  std::string sent = "hello";
  std::string pattern(1 << 20, '\0');
  // The period of 23 shares no factor with a power of two, so a lost block shows up as shifted
  // letters: 4096 missing bytes would shift them by 2.
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>('a' + i % 23);
  bool partial = false;
  bool full = false;
  for (int i = 0; i < 64 && !full; ++i) {
    auto n = server_->TryWrite(pattern);
    ASSERT_TRUE(n) << n.error().message();
    if (*n > 0 && *n < pattern.size()) partial = true;
    if (*n == 0) full = true;
    // Only the counted prefix is recorded. The next round starts the pattern again from its first
    // letter, and `sent` follows it exactly.
    sent.append(pattern, 0, *n);
  }
  EXPECT_TRUE(partial);
  EXPECT_TRUE(full);

  std::string got;
  std::vector<char> buf(1 << 16);
  while (got.size() < sent.size()) {
    auto n = client_->Read(buf, In(5s));
    ASSERT_TRUE(n) << n.error().message();
    // An end of stream here would otherwise repeat this loop forever, since `got` would stop
    // growing.
    ASSERT_GT(*n, 0u);
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(got == sent);

  client_->Close();
  base::Result<std::size_t> w = std::size_t{0};
  // The peer's close may take a write or two to show.
  for (int i = 0; i < 100 && w; ++i) w = server_->TryWrite("x");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(os::ErrPipeClosed)) << w.error().message();
}

TEST_F(PipeConnectionTest, ShutdownEndsABlockedReadAndKeepsTheDescriptor) {
  std::thread reader([&] {
    std::array<char, 8> buf{};
    auto n = server_->Read(buf, In(10s));
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
  });
  // Gives the reader time to block. Should it start late, a Read after Shutdown returns 0 too, so
  // the result does not depend on this delay.
  std::this_thread::sleep_for(20ms);
  server_->Shutdown();
  // The reader has to be finished before Close, which may run only when no other task uses the
  // connection.
  reader.join();
  // Still open until its owner closes it.
  EXPECT_TRUE(server_->Write("x", In(1s)).error().Is(os::ErrPipeClosed));
  server_->Close();
  server_->Shutdown();  // after Close: nothing
  // A second Close must leave the old descriptor number alone, as another open may have received
  // it by then.
  server_->Close();
}

// The fixture has already accepted the only connection, so this Accept finds nothing queued and
// can end only through its context.
TEST_F(PipeConnectionTest, AcceptEndsWithItsContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread t([&, c = ctx] {
    auto r = listener_->Accept(c);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::ErrCanceled));
  });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
}

}  // namespace
