#include "chain/tx.h"

#include <vector>

#include "chain/rlp.h"
#include "digest/digest.h"

namespace zent::chain {

Result<SignedTx> SignLegacy(const LegacyTx& tx, uint64_t chainID, const signer::Signer& key) {
  if (chainID == 0) return Fail(Error::New("chain id is zero"));
  const Bytes to(tx.to.begin(), tx.to.end());
  std::vector<Bytes> fields = {rlp::Uint(tx.nonce), rlp::Uint(tx.gasPrice), rlp::Uint(tx.gas),
                               rlp::String(to),     rlp::Uint(tx.value),    rlp::String(tx.data),
                               rlp::Uint(chainID),  rlp::Uint(0),           rlp::Uint(0)};
  auto sig = key.SignHash(digest::Keccak256(rlp::List(fields)));
  if (!sig) return Fail(sig.error());

  // The last three fields become v, r and s; r and s are integers, so their
  // leading zero bytes go.
  Quantity r, s;
  boost::multiprecision::import_bits(r, sig->rs.begin(), sig->rs.begin() + 32);
  boost::multiprecision::import_bits(s, sig->rs.begin() + 32, sig->rs.end());
  fields[6] = rlp::Uint(Quantity(chainID) * 2 + 35 + sig->recid);
  fields[7] = rlp::Uint(r);
  fields[8] = rlp::Uint(s);
  SignedTx out{.raw = rlp::List(fields)};
  out.hash = "0x" + digest::Hex(digest::Keccak256(out.raw));
  return out;
}

}  // namespace zent::chain
