/*
 * Runs the store script as a python3 child process and talks to it through files in a directory
 * both sides know. Start blocks until the child prints its port, Answer writes the scripted reply,
 * and Requests reads back what was logged. The destructor terminates the child and reaps it.
 */
#include "tests/fakes/fake_store.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace pf::fakes {

namespace fs = std::filesystem;

Result<std::unique_ptr<FakeStore>> FakeStore::Start(const std::string& script, const std::string& cert,
                                                    const std::string& key, const fs::path& dir) {
  fs::create_directories(dir);
  int out[2];
  if (::pipe(out) != 0) return Fail("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) return Fail("fork failed");
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const std::string d = dir.string();
    ::execlp("python3", "python3", script.c_str(), "--cert", cert.c_str(), "--key", key.c_str(), "--dir", d.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::unique_ptr<FakeStore> s(new FakeStore);
  // Stored before the start is confirmed, so a failed start still ends the child through the
  // destructor.
  s->pid_ = pid;
  s->dir_ = dir;
  // Reads up to the first newline. If the child exits early, its end of the pipe closes and the
  // loop stops with a partial or empty line.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  // "listening 8443" sets port_ to 8443.
  if (std::sscanf(line.c_str(), "listening %d", &s->port_) != 1) return Fail("fake store did not start: " + line);
  return s;
}

FakeStore::~FakeStore() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st;
    ::waitpid(pid_, &st, 0);
  }
}

void FakeStore::Answer(const std::string& what, const std::string& body) const {
  std::ofstream(dir_ / "answer") << what;
  std::ofstream(dir_ / "answer-body", std::ios::binary) << body;
}

std::vector<Json> FakeStore::Requests() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_ / "requests", ec)) files.push_back(e.path());
  // Directory order is unspecified, so paths are sorted as text: "10" comes before "2".
  std::sort(files.begin(), files.end());
  std::vector<Json> out;
  for (const auto& f : files) {
    std::ifstream in(f);
    std::stringstream ss;
    ss << in.rdbuf();
    if (auto j = json::Parse(ss.str())) out.push_back(*j);
  }
  return out;
}

}  // namespace pf::fakes
