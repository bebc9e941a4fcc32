#include "support/services.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/http_client.hpp"

namespace tavo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool hasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

namespace {

struct TcpSocket {
  std::string local, remote;
  int localPort = 0;
  bool listening = false;
};

// Socket inode -> its TCP endpoints, from the process's view of /proc/net. Other sockets (Unix
// ones) are not in these tables.
std::map<std::string, TcpSocket> tcpSockets(pid_t pid) {
  std::map<std::string, TcpSocket> sockets;
  // The kernel writes addresses as 32-bit words in hex, each in host order.
  auto address = [](const std::string& hex) {
    const std::size_t colon = hex.find(':');
    const unsigned long port = std::stoul(hex.substr(colon + 1), nullptr, 16);
    auto word = [&](std::size_t i) { return std::stoul(hex.substr(8 * i, 8), nullptr, 16); };
    auto dotted = [](unsigned long ip) {
      return fmt::format("{}.{}.{}.{}", ip & 255, (ip >> 8) & 255, (ip >> 16) & 255, ip >> 24);
    };
    if (colon == 8) return fmt::format("{}:{}", dotted(word(0)), port);
    if (word(0) == 0 && word(1) == 0 && word(2) == 0xffff0000) return fmt::format("{}:{}", dotted(word(3)), port);
    return fmt::format("[{}]:{}", hex.substr(0, colon), port);
  };
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream lines(readFile("/proc/" + std::to_string(pid) + "/net/" + table));
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      TcpSocket socket{address(local), address(remote), 0, state == "0A"};
      socket.localPort = static_cast<int>(std::stoul(local.substr(local.find(':') + 1), nullptr, 16));
      sockets["socket:[" + inode + "]"] = socket;
    }
  }
  return sockets;
}

}  // namespace

std::vector<std::string> descriptorsInto(pid_t pid, const std::string& folder) {
  std::vector<std::string> targets;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(entry.path(), gone).string();
    if (!gone && target.starts_with(folder + "/")) targets.push_back(target);
  }
  return targets;
}

DescriptorCensus takeCensus(pid_t pid) {
  DescriptorCensus census;
  const auto sockets = tcpSockets(pid);
  // "postgresql://postgres@127.0.0.1:5432/tavo" as the test scripts write it.
  std::string databasePort;
  if (const char* url = std::getenv("TAVO_TEST_DATABASE_URL")) {
    std::smatch match;
    const std::string text = url;
    if (std::regex_search(text, match, std::regex(":([0-9]+)/"))) databasePort = ":" + match[1].str();
  }
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code gone;
    const std::string target = fs::read_symlink(it->path(), gone).string();
    if (gone || target.starts_with("anon_inode:")) continue;
    std::string shown = target;
    if (target.starts_with("socket:")) {
      const auto tcp = sockets.find(target);
      if (tcp == sockets.end()) {
        ++census.outgoing;
      } else if (tcp->second.localPort == 8080) {
        if (!tcp->second.listening) ++census.clients;
        shown = (tcp->second.listening ? "listening on " : "client ") + tcp->second.remote;
      } else {
        ++census.outgoing;
        if (!databasePort.empty() && tcp->second.remote.ends_with(databasePort)) ++census.database;
        shown = "to " + tcp->second.remote;
      }
    } else {
      ++census.files;
    }
    census.listing += it->path().filename().string() + " -> " + shown + "\n";
  }
  return census;
}

bool nothingHeld(const DescriptorCensus& now, const DescriptorCensus& before) {
  return now.clients == 0 && now.outgoing - now.database <= kIdleConnections && now.files <= before.files;
}

// ---- PostgreSQL ----

CatalogueSchema::CatalogueSchema(const std::string& url, const std::string& prefix)
    : url_(url), name_(uniqueName(prefix)), sql_(url) {
  const std::string tables = readFile(requiredEnv("TAVO_SOURCE_DIR") + "/db/schema.sql");
  if (tables.empty()) throw std::runtime_error("db/schema.sql is missing");
  sql_.run("SET client_min_messages TO warning; CREATE SCHEMA " + name_ + "; SET search_path TO " + name_ + ";\n" +
           tables);
}

CatalogueSchema::~CatalogueSchema() {
  try {
    sql_.run("DROP SCHEMA IF EXISTS " + name_ + " CASCADE");
  } catch (const std::exception& failure) {
    ADD_FAILURE() << failure.what();
  }
}

int CatalogueSchema::imageRows() { return std::stoi(sql_.run("SELECT count(*) FROM images").value_or("-1")); }

std::string taskId(const std::string& task) {
  // Ids are base64url, so the value has no escapes to undo.
  static const std::string key = "\"id\":\"";
  const std::size_t start = task.find(key);
  if (start == std::string::npos) return {};
  const std::size_t end = task.find('"', start + key.size());
  return task.substr(start + key.size(), end - start - key.size());
}

ProcessingBackend::ProcessingBackend(std::string address, std::string queueKey, std::string channel, Rule rule,
                                     std::string password)
    : thread_([this, address, queueKey, channel, rule, password](std::stop_token stop) {
        try {
          RedisSession redis(address, password);
          while (!stop.stop_requested()) {
            auto reply = redis.command({"BLPOP", queueKey, "0.05"});
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2) continue;
            std::string task(reply->element[1]->str, reply->element[1]->len);
            {
              std::lock_guard lock(mutex_);
              tasks_.push_back(task);
            }
            for (const auto& payload : rule(task)) redis.publish(channel, payload);
          }
        } catch (const std::exception&) {
          std::lock_guard lock(mutex_);
          failed_ = true;
        }
      }) {}

ProcessingBackend::~ProcessingBackend() {
  thread_.request_stop();
  thread_.join();
}

std::vector<std::string> ProcessingBackend::tasks() {
  std::lock_guard lock(mutex_);
  return tasks_;
}

bool ProcessingBackend::waitForTasks(std::size_t n, std::chrono::milliseconds timeout) {
  return eventually([&] { return tasks().size() >= n; }, timeout);
}

bool ProcessingBackend::failed() {
  std::lock_guard lock(mutex_);
  return failed_;
}

ProcessingBackend::Rule ProcessingBackend::succeed() {
  return [](const std::string& task) {
    return std::vector<std::string>{R"({"id":")" + taskId(task) + R"(","success":true,"errors":[]})"};
  };
}

}  // namespace tavo::test
