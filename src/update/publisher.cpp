// Whether a release's setup program comes from the publisher of the running
// worker: the decision, apart from how Windows reads a signature.
#include "base/text.h"
#include "update/trial.h"

namespace zent::update::trial {

namespace {

std::string named(const Signature& s) { return s.name.empty() ? "an unnamed signer" : Quote(s.name); }

}  // namespace

Error SamePublisher(const Signature& running, const Signature& setup) {
  using S = Signature::State;
  if (running.state == S::Unsigned) return {};
  if (running.subject.empty()) return Error::New("this worker is signed, but its signer cannot be read");
  switch (setup.state) {
    case S::Unsigned:
      return Errorf("its setup program is not signed, while this worker is signed by {}", named(running));
    case S::Invalid:
      return Errorf("its setup program's signature is not valid ({})", setup.why.empty() ? "no reason given" : setup.why);
    case S::Valid:
      break;
  }
  if (setup.subject.empty()) return Error::New("its setup program's signer cannot be read");
  if (setup.subject != running.subject) {
    return Errorf("its setup program is signed by {}, not by {} as this worker is", named(setup), named(running));
  }
  return {};
}

}  // namespace zent::update::trial
