#pragma once
// Results for every upload of the instance over one subscription (TAVO_RESULT_SUBSCRIPTION=shared).
//
// With a subscription per waiting upload, every result is read and decoded once per upload waiting
// anywhere in the fleet, and every upload dials a Redis connection of its own. The board holds one
// subscription on the result channel, decodes each message once and hands the result to the
// uploads of the instance that wait for its id; results for ids nobody here waits for are
// dropped. Nothing changes for the backend: the channel, the messages and the matching (the id
// byte for byte) are those of the per-upload mode.
//
// The subscription is made and confirmed at the first enter(), not at start, so the service starts
// without Redis like it always has. When it breaks, every upload waiting on it gets the failure
// (the answer a broken per-upload subscription gives) and the board subscribes again at once;
// when that fails, the uploads that were entering get the failure and the next enter() tries
// again. A payload that does not decode ends every waiting upload with the decoder's message, as
// it ends every per-upload wait.
//
// Thread-safety: one board serves the whole process; enter(), close() and every Ticket may be used
// from coroutines on any thread. Its state lives on a strand of its own, so nothing here locks.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error.hpp"
#include "core/queue.hpp"

namespace tavo::redis {
class Client;
}

namespace tavo::service {

// How waiting uploads hear their results: TAVO_RESULT_SUBSCRIPTION "per-upload" (unset or empty:
// the default) or "shared". Any other value fails with a message naming the variable and the
// value, and start-up stops on it.
enum class ResultSubscription { perUpload, shared };
Expected<ResultSubscription> resultSubscriptionFromEnv();

class ResultBoard {
  struct State;
  struct Waiter;

 public:
  // One waiting upload's place on the board. Leaving it (destroying the ticket) takes the id off
  // the board, so an upload that ends on any path leaves nothing behind.
  class Ticket {
   public:
    Ticket(Ticket&&) noexcept = default;
    Ticket& operator=(Ticket&&) noexcept;
    ~Ticket();

    // The result whose id is the ticket's, or the failure that ended the wait. Waits without a
    // time limit. Call once, from the coroutine that entered.
    boost::asio::awaitable<Expected<core::Result>> wait();

   private:
    friend class ResultBoard;
    Ticket(std::shared_ptr<State> state, std::shared_ptr<Waiter> waiter);
    void leave() noexcept;

    std::shared_ptr<State> state_;
    std::shared_ptr<Waiter> waiter_;
  };

  // The board's strand and its subscription's socket live on `context`; `context` and `redis`
  // must outlive the board and every ticket.
  ResultBoard(boost::asio::io_context& context, redis::Client& redis, std::string channel);
  ResultBoard(const ResultBoard&) = delete;
  ResultBoard& operator=(const ResultBoard&) = delete;
  ~ResultBoard();  // close()

  // Puts `id` on the board, once the subscription is confirmed: from then on its result reaches
  // the ticket, so the task may be pushed. Fails when the subscription cannot be made or confirmed
  // (that failure's message), or after close().
  boost::asio::awaitable<Expected<Ticket>> enter(std::string id);

  // Ends the subscription; every ticket still waiting, and every later enter(), fails.
  void close() noexcept;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavo::service
