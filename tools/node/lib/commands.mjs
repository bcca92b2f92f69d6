// The stdin command loop shared by the test peers: one JSON object per
// line ({cmd, id, ...}), answered on stdout with the same id. Commands run
// concurrently. Returns when stdin closes (the driver is gone).
import { createInterface } from 'node:readline'

export async function serveCommands (commands, out, { exitOnStop = false } = {}) {
  for await (const line of createInterface({ input: process.stdin })) {
    if (line.trim() === '') continue
    let req
    try {
      req = JSON.parse(line)
    } catch {
      out({ error: `bad command line: ${line}` })
      continue
    }
    const fn = commands[req.cmd]
    const reply = (res) => out({ id: req.id, ...res })
    if (fn == null) {
      reply({ error: `unknown command ${req.cmd}` })
      continue
    }
    fn(req).then(reply, (err) => reply({ error: String(err?.stack ?? err) })).then(() => {
      if (exitOnStop && req.cmd === 'stop') process.exit(0)
    })
  }
}
