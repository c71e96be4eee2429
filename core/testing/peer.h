// Test support: temporary directories, free loopback ports and real peer
// processes (Debian servers and clients) started and stopped by a test.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace core::test {

// A fresh directory under the system temp dir, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  // Writes a file below the directory and returns its full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A port on 127.0.0.1 that was free a moment ago (bound, then closed), taken
// from below the kernel's ephemeral range so outgoing connections never take it.
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();
// A port free for both UDP and TCP, for servers that listen on both (DNS).
uint16_t FreeUdpTcpPort();

// True when this process holds a listening TCP socket (udp false) or a
// bound UDP socket (udp true) on the local port, either family. Unlike
// binding the port, the answer does not depend on what other processes on
// the machine do meanwhile: "our listener let the port go" is
// !HoldsPort(...). Connections accepted from the port do not count.
bool HoldsPort(bool udp, uint16_t port);

// True when the program is on PATH.
bool HaveProgram(const std::string& name);

// True when something accepts TCP connections on 127.0.0.1:port right now.
bool AcceptsTcp(uint16_t port);

// What a shell command wrote to its standard output, and its exit code (-1
// when it could not start or was killed by a signal).
struct CommandResult {
  std::string out;
  int exit_code = -1;
};
CommandResult RunCommand(const std::string& command);

// A child process in a process group of its own, with standard output and
// error collected into a file. The destructor stops the whole group (SIGTERM,
// then SIGKILL after a second) and waits for it.
class Peer {
 public:
  Peer(std::vector<std::string> argv, const std::string& work_dir);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Started() const { return pid_ > 0; }
  // The process id, which is also its process group's id.
  int Pid() const { return pid_; }
  bool Running();
  // Polls the output until `text` appears or the timeout passes.
  bool WaitForLogLine(const std::string& text, std::chrono::milliseconds timeout);
  // Polls until something accepts TCP connections on 127.0.0.1:port.
  bool WaitForTcpPort(uint16_t port, std::chrono::milliseconds timeout);
  std::string Output() const;
  void Stop();
  // Sends SIGTERM to the process alone and waits up to timeout for it to
  // exit: its exit status, or -1 when it was killed by a signal or is still
  // running (then Stop ends it).
  int Terminate(std::chrono::milliseconds timeout);
  // Waits up to timeout for the process to exit by itself: its exit status,
  // or -1 when it was killed by a signal or is still running.
  int WaitExit(std::chrono::milliseconds timeout);

 private:
  int pid_ = -1;
  std::string log_path_;
};

}  // namespace core::test
