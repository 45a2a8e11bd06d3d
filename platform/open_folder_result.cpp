#include "platform/open_folder.h"

namespace platform {

void OpenFolderResult::Settle(State state, std::string reason) {
  // The reason is written before the state that makes it readable.
  if (state_.load(std::memory_order_acquire) != State::kPending) return;
  reason_ = std::move(reason);
  state_.store(state, std::memory_order_release);
}

}  // namespace platform
