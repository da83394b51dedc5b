// ethers as an independent judge of the worker's keys and signatures.
// Reads a JSON array of requests on standard input and writes a JSON array
// with one answer per request on standard output:
//   {"op":"sign", "private_key":hex, "message":text | "message_hex":hex}
//       -> {"signature": "0x..." (v is 27 or 28, as ethers writes it)}
//   {"op":"recover", "message"|"message_hex", "signature":"0x..."}
//       -> {"address": EIP-55 text}
//   {"op":"checksum", "address":"0x..."} -> {"address": EIP-55 text}
//   {"op":"address", "private_key":hex}  -> {"address": EIP-55 text}
// A request that fails answers {"error": text}.
import { Wallet, getAddress, getBytes, verifyMessage } from "ethers";
import { serve } from "./serve.mjs";

function messageOf(req) {
  if (req.message_hex !== undefined) return getBytes("0x" + req.message_hex);
  return req.message;
}

async function answer(req) {
  switch (req.op) {
    case "sign":
      return { signature: await new Wallet(req.private_key).signMessage(messageOf(req)) };
    case "recover":
      return { address: verifyMessage(messageOf(req), req.signature) };
    case "checksum":
      return { address: getAddress(req.address) };
    case "address":
      return { address: new Wallet(req.private_key).address };
    default:
      throw new Error(`unknown op ${JSON.stringify(req.op)}`);
  }
}

await serve(answer);
