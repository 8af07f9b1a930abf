/*
 * Supplies the default behaviour objects inherit: text built from the class name, kinship found by
 * walking superclass links, and decoding that throws. One DescriptionContext passes through a
 * whole description, so nested containers share its stack.
 */
#include "foundation/runtime/Object.h"

#include "foundation/runtime/Exception.h"

namespace foundation {

std::string_view NSObject::className() const {
  return class_->name();
}

bool NSObject::isKindOfClass(const Class* cls) const {
  return class_ != nullptr && class_->inheritsFrom(cls);
}

std::string NSObject::description() const {
  std::string text;
  DescriptionContext context;
  appendDescription(text, context);
  return text;
}

void NSObject::appendDescription(std::string& out, DescriptionContext&) const {
  out += '<';
  out += className();
  out += '>';
}

NSObject* NSObject::copyWithZone(ObjectZone&) {
  return this;
}

void NSObject::initWithCoder(NSKeyedUnarchiver&) {
  std::string reason = "-[";
  reason += className();
  reason += " initWithCoder:]: unrecognized selector sent to instance";
  throw NSException(NSInvalidArgumentException, std::move(reason));
}

bool Class::inheritsFrom(const Class* ancestor) const {
  // Starts at the class itself, so a class inherits from itself; a null ancestor never matches.
  for (const Class* cls = this; cls != nullptr; cls = cls->superclass_) {
    if (cls == ancestor) return true;
  }
  return false;
}

void Class::appendDescription(std::string& out, DescriptionContext&) const {
  out += name_;
}

bool DescriptionContext::enter(const NSObject* container) {
  // Only containers still open count, so one listed twice side by side is described twice.
  for (const NSObject* open : open_) {
    if (open == container) return false;
  }
  // With 1000 open, a new container throws before the stack changes.
  if (open_.size() == kMaxDepth) {
    throw NSException(NSGenericException,
                      "descriptions nest deeper than " + std::to_string(kMaxDepth) + " levels");
  }
  open_.push_back(container);
  return true;
}

void DescriptionContext::leave() {
  // Call only after enter returned true; otherwise this drops an outer container's entry.
  open_.pop_back();
}

}  // namespace foundation
