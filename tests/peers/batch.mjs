// The shape every peer script shares: a JSON array of requests on standard
// input, one answer per request (an error becomes {"error"} in its place),
// and the JSON array of answers on standard output.
export async function answerEach(answer) {
  let input = "";
  process.stdin.setEncoding("utf8");
  for await (const chunk of process.stdin) input += chunk;
  const out = [];
  for (const req of JSON.parse(input)) {
    try {
      out.push(await answer(req));
    } catch (err) {
      out.push({ error: String(err && err.message ? err.message : err) });
    }
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}
