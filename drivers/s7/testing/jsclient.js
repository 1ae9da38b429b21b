// A second, independent S7 client for the tests (nodes7, pure JavaScript):
// reads or writes one item of an S7 server on 127.0.0.1 and prints the
// result as JSON on one line. Ends by itself after 10 s at most.
//
//   node jsclient.js PORT read ADDRESS            e.g. DB1,BYTE100.4
//   node jsclient.js PORT write ADDRESS JSON      e.g. MB10.2 "[1,2]"
'use strict';
const path = require('path');
const nodes7 = require(path.join(process.env.S7_PEERS_DIR || '.', 'node_modules', 'nodes7'));

const [port, op, address, value] = process.argv.slice(2);
setTimeout(() => { console.log(JSON.stringify({ error: 'timeout' })); process.exit(3); }, 10000).unref();

const conn = new nodes7({ silent: true });
conn.initiateConnection({ port: Number(port), host: '127.0.0.1', rack: 0, slot: 1, timeout: 5000 }, (err) => {
  if (err) { console.log(JSON.stringify({ error: String(err) })); process.exit(1); }
  const done = (code, out) => { console.log(JSON.stringify(out)); conn.dropConnection(() => process.exit(code)); };
  if (op === 'read') {
    conn.addItems(address);
    conn.readAllItems((bad, values) => done(bad ? 1 : 0, bad ? { error: 'bad quality' } : { value: values[address] }));
  } else {
    conn.writeItems(address, JSON.parse(value), (bad) => done(bad ? 1 : 0, { written: !bad }));
  }
});
