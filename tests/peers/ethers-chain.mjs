// ethers as an independent judge of the worker's chain encodings. Reads a
// JSON array of requests on standard input and writes a JSON array with one
// answer per request on standard output:
//   {"op":"abi", "abi":text, "method":name, "args":[...]} -> {"data": "0x..."}
//   {"op":"rlp", "item": "0x.." | [items]}               -> {"encoded": "0x..."}
//   {"op":"parse_tx", "raw":"0x..."}
//       -> {"type", "from", "to", "nonce", "gasPrice", "gasLimit", "value",
//           "data", "chainId", "hash"} (numbers as decimal text)
//   {"op":"sign_tx", "private_key":hex, "tx":{"nonce", "gasPrice",
//    "gasLimit", "to", "value", "data", "chainId"}} -> {"raw": "0x..."}
// A request that fails answers {"error": text}.
import { Interface, Transaction, Wallet, encodeRlp } from "ethers";
import { serve } from "./serve.mjs";

function parseTx(raw) {
  const tx = Transaction.from(raw);
  const text = (v) => (v === null || v === undefined ? null : v.toString());
  return {
    type: tx.type,
    from: tx.from,
    to: tx.to,
    nonce: text(tx.nonce),
    gasPrice: text(tx.gasPrice),
    gasLimit: text(tx.gasLimit),
    value: text(tx.value),
    data: tx.data,
    chainId: text(tx.chainId),
    hash: tx.hash,
  };
}

async function signTx(key, fields) {
  const tx = Transaction.from({
    type: 0,
    nonce: Number(fields.nonce),
    gasPrice: BigInt(fields.gasPrice),
    gasLimit: BigInt(fields.gasLimit),
    to: fields.to,
    value: BigInt(fields.value),
    data: fields.data,
    chainId: BigInt(fields.chainId),
  });
  return new Wallet(key).signTransaction(tx);
}

async function answer(req) {
  switch (req.op) {
    case "abi":
      return { data: new Interface(req.abi).encodeFunctionData(req.method, req.args) };
    case "rlp":
      return { encoded: encodeRlp(req.item) };
    case "parse_tx":
      return parseTx(req.raw);
    case "sign_tx":
      return { raw: await signTx(req.private_key, req.tx) };
    default:
      throw new Error(`unknown op ${JSON.stringify(req.op)}`);
  }
}

await serve(answer);
