// The platform's keyed unarchiver with one addition: a strong reference back to the
// `Delvix` that made it, so that a placeholder being decoded can reach the cracker through
// its coder. The reference runs from unarchiver to cracker only; the two form no cycle.
#pragma once

#include <atomic>
#include <memory>

#include "foundation/archive/KeyedUnarchiver.h"

namespace arcsift {

class Delvix;

class CrackedUnarchiver final : public foundation::NSKeyedUnarchiver {
 public:
  // The class object registered under the name "CrackedUnarchiver".
  static const foundation::Class& crackedUnarchiverClass();

  CrackedUnarchiver() : NSKeyedUnarchiver(&crackedUnarchiverClass()) {}

  // Atomic: a read or a replacement of the reference is indivisible.
  std::shared_ptr<Delvix> cracker() const { return cracker_.load(); }
  void setCracker(std::shared_ptr<Delvix> cracker) { cracker_.store(std::move(cracker)); }

 private:
  std::atomic<std::shared_ptr<Delvix>> cracker_;
};

}  // namespace arcsift
