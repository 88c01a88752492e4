/*
 * Stores each error as a node that is filled while private and afterwards reached only through
 * pointers to const, so copies can share it. A wrapper holds its cause as another Error, and
 * lookups walk this chain from the outermost error inwards, stopping at the first match.
 */
#include "base/error.h"

#include <cstring>
#include <optional>

namespace base {

struct Error::Node {
  std::string message;
  std::optional<Error> cause;
  std::shared_ptr<const void> detail;
  std::type_index detail_type{typeid(void)};
};

Error::Error(std::string message) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  node_ = std::move(n);
}

Error Error::Wrap(const Error& cause, std::string_view context) {
  std::string text;
  // An empty context adds no ": " prefix, but the result is still a new node with `cause` beneath
  // it.
  if (context.empty()) {
    text = cause.message();
  } else {
    text.reserve(context.size() + 2 + cause.message().size());
    text.append(context).append(": ").append(cause.message());
  }
  return WithCause(std::move(text), cause);
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->message = std::move(message);
  n->cause = cause;
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::message() const { return node_->message; }

const Error* Error::cause() const { return node_->cause ? &*node_->cause : nullptr; }

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node addresses: two errors built separately from the same text do not match.
    if (e->node_ == target.node_) return true;
  }
  return false;
}

void Error::set_detail(std::shared_ptr<const void> detail, std::type_index type) {
  // Works on a copy of the node, so other errors sharing the old one do not gain the detail.
  auto n = std::make_shared<Node>(*node_);
  n->detail = std::move(detail);
  n->detail_type = type;
  node_ = std::move(n);
}

const void* Error::find_detail(std::type_index type) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->node_->detail && e->node_->detail_type == type) return e->node_->detail.get();
  }
  return nullptr;
}

Error ErrnoError(std::string_view what, int errno_value) {
  char buf[256];
  const char* s = strerror_r(errno_value, buf, sizeof buf);
  return Error::Typed(Errno{errno_value}, fmt::format("{}: {}", what, s));
}

}  // namespace base
