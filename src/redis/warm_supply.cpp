#include "redis/warm_supply.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "redis/time_limit.hpp"

namespace tavo::redis {

namespace asio = boost::asio;

namespace {

// Older than this, a waiting connection may have met a server-side idle time-out or a restart
// that left no trace on the socket: it is closed rather than trusted.
constexpr std::chrono::seconds kFreshFor{60};

}  // namespace

WarmSupply::WarmSupply(asio::any_io_executor executor, std::shared_ptr<const Settings> settings, std::size_t target)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->settings = std::move(settings);
  state_->target = target;
}

WarmSupply::~WarmSupply() {
  std::vector<Warm> closing;  // closed after the lock is let go; their watches end
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  closing.swap(state_->warm);
}

std::unique_ptr<Connection> WarmSupply::take() {
  std::vector<Warm> stale;  // closed after the lock is let go
  std::unique_ptr<Connection> taken;
  bool startRefill = false;
  {
    std::lock_guard lock(state_->mutex);
    const auto now = Clock::now();
    while (!state_->warm.empty()) {
      Warm candidate = std::move(state_->warm.back());
      state_->warm.pop_back();
      if (now - candidate.dialled < kFreshFor && candidate.connection->isQuietAndOpen()) {
        candidate.connection->cancel();  // its watch ends; the subscription reads from here on
        taken = std::move(candidate.connection);
        break;
      }
      stale.push_back(std::move(candidate));
    }
    if (state_->target > 0 && !state_->refilling && state_->warm.size() < state_->target) {
      state_->refilling = true;
      startRefill = true;
    }
  }
  if (startRefill) asio::co_spawn(state_->executor, refill(state_), asio::detached);
  return taken;
}

std::size_t WarmSupply::size() const {
  std::lock_guard lock(state_->mutex);
  return state_->warm.size();
}

asio::awaitable<void> WarmSupply::refill(std::shared_ptr<State> state) {
  const std::size_t maxMessageBytes = state->settings->options.maxMessageBytes;
  for (;;) {
    {
      std::lock_guard lock(state->mutex);
      if (state->closed || state->warm.size() >= state->target) {
        state->refilling = false;
        co_return;
      }
    }
    auto opened = co_await withTimeLimit(state->settings->options.connectTimeout,
                                         Connection::dial(state->executor, state->settings, maxMessageBytes),
                                         fmt::format("connecting to {}", state->settings->peer));
    std::lock_guard lock(state->mutex);
    if (state->closed) co_return;
    if (!opened) {
      // Whoever subscribes next dials for itself and meets the failure there, where it is
      // reported; that take starts the next refill.
      state->refilling = false;
      co_return;
    }
    keep(state, std::move(*opened));
  }
}

void WarmSupply::keep(const std::shared_ptr<State>& state, std::unique_ptr<Connection> connection) {
  const std::uint64_t serial = ++state->serials;
  state->warm.push_back(Warm{std::move(connection), Clock::now(), serial});
  // Nothing was sent on it, so anything to read is the server closing it (or talking out of
  // turn): it goes at once, rather than waiting as a descriptor nobody can use. Taken, or closed
  // here, its wait ends with operation_aborted and the handler does nothing.
  state->warm.back().connection->onReadable([state, serial](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;
    std::unique_ptr<Connection> dropped;  // closed after the lock is let go
    std::lock_guard lock(state->mutex);
    for (auto it = state->warm.begin(); it != state->warm.end(); ++it) {
      if (it->serial != serial) continue;
      dropped = std::move(it->connection);
      state->warm.erase(it);
      return;
    }
  });
}

}  // namespace tavo::redis
