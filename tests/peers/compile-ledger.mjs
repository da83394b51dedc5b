// Compiles the chain tests' ledger contract with solc (pinned in the lock
// file) and writes its creation bytecode, as hex digits, beside the source,
// so the tests need no compiler when they run:
//   node tests/peers/compile-ledger.mjs
import solc from "solc";
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";

const dir = fileURLToPath(new URL("../data/ledger/", import.meta.url));
const input = {
  language: "Solidity",
  sources: { "TestLedger.sol": { content: readFileSync(dir + "TestLedger.sol", "utf8") } },
  settings: {
    optimizer: { enabled: true, runs: 200 },
    outputSelection: { "*": { TestLedger: ["evm.bytecode.object"] } },
  },
};
const out = JSON.parse(solc.compile(JSON.stringify(input)));
const errors = (out.errors || []).filter((e) => e.severity === "error");
for (const e of out.errors || []) console.error(e.formattedMessage);
if (errors.length > 0) process.exit(1);
writeFileSync(dir + "TestLedger.bin", out.contracts["TestLedger.sol"].TestLedger.evm.bytecode.object + "\n");
console.log(`TestLedger.bin written with solc ${solc.version()}`);
