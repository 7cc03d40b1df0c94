#!/usr/bin/env node
// The S7 bus as the gateway simulator cannot play it: only one station answers. A TCP relay in
// front of gwsim that looks at each connection parameter command (00 FF 00 1C 00 00 1B 00 and 20
// parameter bytes, the first being the PLC's bus address) and drops the connection when it names
// another station, as a module does when nobody answers at that address. Everything else passes
// unchanged in both directions. Loopback addresses only.
//
// usage: node tests/e2e/bus_gate.js LISTEN_ADDRESS:PORT GWSIM_ADDRESS:PORT STATION
'use strict';
const net = require('net');

const [listen, target, stationText] = process.argv.slice(2);
const loopback = /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}:\d+$/;
if (!loopback.test(listen || '') || !loopback.test(target || '') || !/^\d+$/.test(stationText || '')) {
  process.stderr.write('usage: bus_gate.js LISTEN_ADDRESS:PORT GWSIM_ADDRESS:PORT STATION (loopback only)\n');
  process.exit(2);
}
const [listenAddress, listenPort] = listen.split(':');
const [targetAddress, targetPort] = target.split(':');
const station = Number(stationText);

net.createServer((host) => {
  const module = net.connect(Number(targetPort), targetAddress);
  // Small request and reply frames: no Nagle delay on either side of the relay.
  host.setNoDelay(true);
  module.setNoDelay(true);
  const drop = () => {
    host.destroy();
    module.destroy();
  };
  host.on('data', (data) => {
    const parameters = data.length >= 9 && data[0] === 0x00 && data[1] === 0xff && data[6] === 0x1b;
    if (parameters && data[8] !== station) {
      console.log(`no station ${data[8]} on the bus: connection dropped`);
      drop();
      return;
    }
    module.write(data);
  });
  module.on('data', (data) => host.write(data));
  host.on('error', drop);
  module.on('error', drop);
  host.on('close', drop);
  module.on('close', drop);
}).listen(Number(listenPort), listenAddress, () => console.log(`listening on ${listen}, station ${station}`));
