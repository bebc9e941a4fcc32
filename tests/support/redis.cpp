#include "support/redis.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fcntl.h>

#include <gtest/gtest.h>

#include "support/services.hpp"

namespace tavo::test {

using namespace std::chrono_literals;

RedisSession::RedisSession(const std::string& address, const std::string& password) {
  timeval timeout{5, 0};
  if (address.starts_with("/")) {
    context_.reset(redisConnectUnixWithTimeout(address.c_str(), timeout));
  } else {
    const std::size_t colon = address.rfind(':');
    context_.reset(
        redisConnectWithTimeout(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1)), timeout));
  }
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

RedisServer::RedisServer(Options options) : options_(std::move(options)) {
  if (options_.folder.empty()) options_.folder = ownFolder_.emplace().path();
  if (options_.unixSocket.empty()) port_ = unusedPort();
  if (options_.startNow) start();
}

RedisServer::~RedisServer() { stop(SIGKILL); }

std::string RedisServer::address() const {
  return port_ == 0 ? options_.unixSocket : "127.0.0.1:" + std::to_string(port_);
}

void RedisServer::start() {
  std::vector<std::string> argv = {"redis-server", "--port", std::to_string(port_), "--save", "",
                                   "--appendonly", "no",     "--daemonize",         "no",     "--dir",
                                   options_.folder};
  if (port_ == 0) {
    argv.insert(argv.end(), {"--unixsocket", options_.unixSocket});
  } else if (std::find(options_.arguments.begin(), options_.arguments.end(), "--bind") == options_.arguments.end()) {
    argv.insert(argv.end(), {"--bind", "127.0.0.1"});
  }
  if (!options_.password.empty()) argv.insert(argv.end(), {"--requirepass", options_.password});
  argv.insert(argv.end(), options_.arguments.begin(), options_.arguments.end());
  const std::string log = options_.folder + "/redis-" + std::to_string(port_) + ".log";
  const char* path = std::getenv("PATH");
  process_ = std::make_unique<ChildProcess>(ChildProcess::Options{.argv = std::move(argv),
                                                                  .env = {{"PATH", path ? path : "/usr/bin:/bin"}},
                                                                  .workingDirectory = options_.folder,
                                                                  .stdoutPath = log,
                                                                  .stderrPath = log});
  const auto giveUp = std::chrono::steady_clock::now() + 10s;
  while (true) {
    try {
      RedisSession probe(address(), options_.password);
      if (probe.command({"PING"})->type == REDIS_REPLY_STATUS) return;
    } catch (const std::exception&) {
    }
    if (!process_->running() || std::chrono::steady_clock::now() > giveUp) {
      process_.reset();
      throw std::runtime_error("redis-server on " + address() + " did not come up:\n" + readFile(log));
    }
    std::this_thread::sleep_for(5ms);
  }
}

void RedisServer::stop(int signal) {
  if (!process_) return;
  process_->signal(signal);
  EXPECT_TRUE(process_->waitExit(10s)) << "redis-server on " << address() << " did not end";
  process_.reset();
}

}  // namespace tavo::test
