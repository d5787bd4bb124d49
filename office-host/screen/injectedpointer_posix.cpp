#include "screen/injectedpointer_posix.h"

namespace qva {

void InjectedPointer::set(PointerPosition p) {
  std::lock_guard lock(mu_);
  last_ = p;
}

std::optional<PointerPosition> InjectedPointer::last() const {
  std::lock_guard lock(mu_);
  return last_;
}

InjectedPointer& injectedPointer() {
  static InjectedPointer pointer;
  return pointer;
}

}  // namespace qva
