// ethers as an independent reader of the worker's coordinator requests.
// Reads a JSON array of captured requests on standard input,
//   {"method", "target" (path and query), "body", "private_key"?}
// rebuilds the signed text of each from the request alone, recovers its
// signer, and, given the key, signs the same text itself. Writes a JSON array:
//   {"text", "address" (EIP-55), "signature"?}  or  {"error"}.
import { Wallet, sha256, toUtf8Bytes, verifyMessage } from "ethers";
import { serve } from "./serve.mjs";

function signedText(req) {
  const [path, query = ""] = req.target.split("?");
  if (req.method === "GET" && path === "/api/gpu/job") {
    const q = new URLSearchParams(query);
    const names = [...q.keys()];
    if (names.join(",") !== "sig,ts,workerId") throw new Error(`query members ${names}`);
    return { text: `ZENT-GPU-JOB:${q.get("workerId")}:${q.get("ts")}`, sig: q.get("sig") };
  }
  const b = JSON.parse(req.body);
  switch (path) {
    case "/api/gpu/register":
      return { text: `ZENT-GPU-REG:${b.addr}:${b.workerId}:${b.ts}`, sig: b.sig };
    case "/api/gpu/heartbeat":
      return { text: `ZENT-GPU-HB:${b.workerId}:${b.ts}`, sig: b.sig };
    case "/api/gpu/result": {
      const hash = sha256(toUtf8Bytes(b.result)).slice(2);
      return { text: `ZENT-GPU-RESULT:${b.jobId}:${hash}:${b.ts}`, sig: b.sig };
    }
    case "/api/gpu/benchmark":
      return { text: `ZENT-GPU-BENCH:${b.workerId}:${b.hash}:${b.ts}`, sig: b.sig };
    default:
      throw new Error(`unknown request ${req.method} ${path}`);
  }
}

await serve(async (req) => {
  const { text, sig } = signedText(req);
  const answer = { text, address: verifyMessage(text, sig) };
  if (req.private_key) answer.signature = await new Wallet(req.private_key).signMessage(text);
  return answer;
});
