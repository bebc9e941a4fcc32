#include "service/result_board.hpp"

#include <chrono>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "core/config.hpp"
#include "redis/client.hpp"

namespace tavo::service {

namespace asio = boost::asio;

namespace {

constexpr const char* kSettingName = "TAVO_RESULT_SUBSCRIPTION";
const char* const kClosed = "redis: the subscription is closed";

// A timer that never fires by itself: cancel() wakes every coroutine waiting on it.
void resetSignal(asio::steady_timer& timer) { timer.expires_at(asio::steady_timer::time_point::max()); }

}  // namespace

Expected<ResultSubscription> resultSubscriptionFromEnv() {
  const auto value = core::processEnvironment(kSettingName);
  if (!value || value->empty() || *value == "per-upload") return ResultSubscription::perUpload;
  if (*value == "shared") return ResultSubscription::shared;
  return makeError(fmt::format("{}: \"{}\" is neither \"per-upload\" nor \"shared\"", kSettingName, *value));
}

// One waiting upload. `delivery` and `signal` belong to the upload's executor (a strand: the
// connection's); the board only posts there.
struct ResultBoard::Waiter {
  Waiter(asio::any_io_executor on, std::string of)
      : executor(on), signal(on, asio::steady_timer::time_point::max()), id(std::move(of)) {}

  asio::any_io_executor executor;
  asio::steady_timer signal;
  const std::string id;
  std::optional<Expected<core::Result>> delivery;
};

// Everything below runs on `strand` only.
struct ResultBoard::State : std::enable_shared_from_this<State> {
  enum class Phase { idle, connecting, ready, closed };

  State(asio::io_context& context, redis::Client& client, std::string name)
      : strand(asio::make_strand(context)), redis(client), channel(std::move(name)), settled(strand) {
    resetSignal(settled);
  }

  asio::strand<asio::io_context::executor_type> strand;
  redis::Client& redis;
  const std::string channel;
  Phase phase = Phase::idle;
  std::unordered_multimap<std::string, std::shared_ptr<Waiter>> waiting;
  asio::steady_timer settled;  // wakes the entering uploads when an attempt to subscribe ends
  Error lastFailure;           // why the last attempt failed, while idle
  asio::cancellation_signal stop;

  static void hand(const std::shared_ptr<Waiter>& waiter, Expected<core::Result> outcome) {
    asio::post(waiter->executor, [waiter, outcome = std::move(outcome)]() mutable {
      waiter->delivery.emplace(std::move(outcome));
      waiter->signal.cancel();
    });
  }

  void failAll(const Error& failure) {
    for (auto& [id, waiter] : waiting) hand(waiter, failure);
    waiting.clear();
  }

  void deliver(core::Result result) {
    auto [first, last] = waiting.equal_range(result.Id);
    if (first == last) return;  // another instance's upload, or nobody's
    for (auto it = first; it != last; ++it) hand(it->second, result);
    waiting.erase(first, last);
  }

  void forget(const std::shared_ptr<Waiter>& waiter) {
    auto [first, last] = waiting.equal_range(waiter->id);
    for (auto it = first; it != last; ++it) {
      if (it->second == waiter) {
        waiting.erase(it);
        return;
      }
    }
  }

  void settle(Phase next) {
    phase = next;
    settled.cancel();
    resetSignal(settled);
  }

  void start() {
    phase = Phase::connecting;
    asio::co_spawn(strand, run(shared_from_this()), asio::bind_cancellation_slot(stop.slot(), asio::detached));
  }

  // Subscribes, and reads until the subscription breaks; subscribes again at once after a break,
  // and goes idle when subscribing fails. The state is held so it outlives the board if need be.
  static asio::awaitable<void> run(std::shared_ptr<State> self) {
    for (;;) {
      auto subscription = co_await self->redis.subscribe(self->channel);
      auto confirmed = co_await subscription.confirmOrFail();
      if (self->phase == Phase::closed) co_return;
      if (!confirmed) {
        self->lastFailure = confirmed.error();
        self->settle(Phase::idle);
        co_return;
      }
      self->settle(Phase::ready);
      for (;;) {
        auto message = co_await subscription.receive();
        if (self->phase == Phase::closed) co_return;
        if (!message) {
          self->failAll(message.error());
          break;
        }
        auto result = core::decodeResult(*message);
        if (!result) {
          self->failAll(result.error());
          continue;
        }
        self->deliver(std::move(*result));
      }
      self->phase = Phase::connecting;
    }
  }

  static asio::awaitable<Expected<void>> admit(std::shared_ptr<State> self, std::shared_ptr<Waiter> waiter) {
    for (;;) {
      switch (self->phase) {
        case Phase::ready: self->waiting.emplace(waiter->id, std::move(waiter)); co_return Expected<void>();
        case Phase::closed: co_return makeError(kClosed);
        case Phase::idle: self->start(); break;
        case Phase::connecting: break;
      }
      while (self->phase == Phase::connecting) co_await self->settled.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->phase == Phase::idle) co_return self->lastFailure;
    }
  }

  void close() {
    if (phase == Phase::closed) return;
    const bool running = phase == Phase::connecting || phase == Phase::ready;
    phase = Phase::closed;
    failAll(makeError(kClosed));
    settled.cancel();
    if (running) stop.emit(asio::cancellation_type::terminal);
  }
};

ResultBoard::ResultBoard(asio::io_context& context, redis::Client& redis, std::string channel)
    : state_(std::make_shared<State>(context, redis, std::move(channel))) {}

ResultBoard::~ResultBoard() { close(); }

void ResultBoard::close() noexcept {
  asio::post(state_->strand, [state = state_] { state->close(); });
}

asio::awaitable<Expected<ResultBoard::Ticket>> ResultBoard::enter(std::string id) {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, std::move(id));
  // Resumes here, on the upload's own executor, once the board has it.
  auto admitted = co_await asio::co_spawn(state_->strand, State::admit(state_, waiter), asio::use_awaitable);
  if (!admitted) co_return admitted.error();
  co_return Ticket(state_, std::move(waiter));
}

ResultBoard::Ticket::Ticket(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter)
    : state_(std::move(state)), waiter_(std::move(waiter)) {}

ResultBoard::Ticket& ResultBoard::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    leave();
    state_ = std::move(other.state_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

ResultBoard::Ticket::~Ticket() { leave(); }

void ResultBoard::Ticket::leave() noexcept {
  if (!state_ || !waiter_) return;
  // One post per upload; a no-op when the result or a failure has already taken it off. The
  // strand is read before the state moves into the handler.
  auto& strand = state_->strand;
  asio::post(strand, [state = std::move(state_), waiter = std::move(waiter_)] { state->forget(waiter); });
}

asio::awaitable<Expected<core::Result>> ResultBoard::Ticket::wait() {
  // The board posts the delivery to this executor, so the check and the wait cannot miss it.
  while (!waiter_->delivery) co_await waiter_->signal.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = std::move(*waiter_->delivery);
  co_return outcome;
}

}  // namespace tavo::service
