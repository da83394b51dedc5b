// The frame every peer script shares: a JSON array of requests on standard
// input, a JSON array of answers on standard output, one per request; a
// request whose answer throws is answered {"error": text}.
export async function serve(answer) {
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
