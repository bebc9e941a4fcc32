#include "support/services.hpp"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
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

std::string uniqueName(const std::string& prefix) {
  std::random_device random;
  return prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(random() % 1000000);
}

std::string withSearchPath(const std::string& url, const std::string& schema, const std::string& more) {
  const std::string option = "-c search_path=" + schema + (more.empty() ? "" : " " + more);
  if (url.starts_with("postgres://") || url.starts_with("postgresql://")) {
    std::string encoded;
    for (char c : option) encoded += c == ' ' ? std::string("%20") : c == '=' ? std::string("%3D") : std::string(1, c);
    return url + (url.find('?') == std::string::npos ? "?" : "&") + "options=" + encoded;
  }
  return url + " options='" + option + "'";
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
  return now.clients == 0 && now.outgoing <= kIdleConnections && now.files <= before.files;
}

// ---- PostgreSQL ----

SqlSession::SqlSession(const std::string& url) : connection_(PQconnectdb(url.c_str()), &PQfinish) {
  if (PQstatus(connection_.get()) != CONNECTION_OK)
    throw std::runtime_error(std::string("test session: ") + PQerrorMessage(connection_.get()));
  PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
}

std::optional<std::string> SqlSession::run(const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    throw std::runtime_error(sql.substr(0, 200) + ": " + PQresultErrorMessage(result.get()));
  if (PQntuples(result.get()) == 0 || PQnfields(result.get()) == 0 || PQgetisnull(result.get(), 0, 0))
    return std::nullopt;
  return std::string(PQgetvalue(result.get(), 0, 0));
}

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

// ---- Redis ----

RedisSession::RedisSession(const std::string& address, const std::string& password) {
  const std::size_t colon = address.rfind(':');
  timeval timeout{5, 0};
  context_.reset(redisConnectWithTimeout(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)),
                                         timeout));
  if (!context_ || context_->err)
    throw std::runtime_error("test redis: " + std::string(context_ ? context_->errstr : "out of memory"));
  // hiredis leaves its socket inheritable: the service started after would hold it too.
  ::fcntl(context_->fd, F_SETFD, FD_CLOEXEC);
  if (!password.empty()) command({"AUTH", password});
}

RedisSession::Reply RedisSession::command(const std::vector<std::string>& args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  void* reply = redisCommandArgv(context_.get(), static_cast<int>(args.size()), argv.data(), lengths.data());
  if (!reply) throw std::runtime_error("test redis: " + std::string(context_->errstr));
  return Reply(static_cast<redisReply*>(reply), &freeReplyObject);
}

void RedisSession::publish(const std::string& channel, const std::string& payload) {
  command({"PUBLISH", channel, payload});
}

long long RedisSession::listLength(const std::string& key) { return command({"LLEN", key})->integer; }

long long RedisSession::subscribers(const std::string& channel) {
  auto reply = command({"PUBSUB", "NUMSUB", channel});
  return reply->type == REDIS_REPLY_ARRAY && reply->elements == 2 ? reply->element[1]->integer : -1;
}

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

// ---- a Redis server of the test's own ----

namespace {

std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::string candidate = folders.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return name;
}

}  // namespace

RedisServer::RedisServer(std::string password) : password_(std::move(password)), port_(unusedPort()) { start(); }

RedisServer::~RedisServer() {
  if (process_) stop(SIGKILL);
}

void RedisServer::start() {
  std::vector<std::string> argv = {findProgram("redis-server"), "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                   "--save", "", "--appendonly", "no", "--dir", dir_.path()};
  if (!password_.empty()) argv.insert(argv.end(), {"--requirepass", password_});
  process_ = std::make_unique<ChildProcess>(ChildProcess::Options{
      .argv = std::move(argv),
      .env = {{"PATH", "/usr/bin:/bin"}},
      .workingDirectory = dir_.path(),
      .outputDirectory = dir_.path()});
  const bool up = eventually(
      [&] {
        try {
          RedisSession probe(address(), password_);
          auto reply = probe.command({"PING"});
          return reply->type == REDIS_REPLY_STATUS;
        } catch (const std::exception&) {
          return false;
        }
      },
      10s);
  ASSERT_TRUE(up) << "redis-server on " << address() << " did not come up:\n" << process_->stdoutText();
}

void RedisServer::stop(int signal) {
  if (!process_) return;
  ::kill(process_->pid(), signal);
  EXPECT_TRUE(process_->waitExit(10s)) << "redis-server did not end";
  process_.reset();
}

}  // namespace tavo::test
