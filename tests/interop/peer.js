// A js-libp2p peer for the interoperability tests. It listens or dials as the arguments say
// and reports what happened as NAME=value lines on standard output.
//
//   node peer.js [--security noise|tls] [--transport tcp|quic|ws|wss [--cert PEM --key PEM]] [--listen ADDR]
//                [--dial ADDR/p2p/ID --run step,step,... [--sink-limit SECONDS]]
//                [--relay-service] [--reserve RELAY_ADDR/p2p/ID] [--dcutr] [--announce ADDR]
//
// Steps: ping, identify, echo, sink:BYTES, source:BYTES, concurrent:N, connections, direct.
// Test protocols served: /moravine-test/echo/1.0.0 (echoes until the remote closes),
// /moravine-test/sink/1.0.0 (reads to the end, answers "COUNT SHA256\n"),
// /moravine-test/source/1.0.0 (reads "COUNT\n", sends COUNT pattern bytes, closes).
import './polyfill.js'
import { createHash } from 'node:crypto'
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'

const echoProtocol = '/moravine-test/echo/1.0.0'
const sinkProtocol = '/moravine-test/sink/1.0.0'
const sourceProtocol = '/moravine-test/source/1.0.0'

function option (name, fallback) {
  const i = process.argv.indexOf(`--${name}`)
  return i >= 0 ? process.argv[i + 1] : fallback
}

function say (line) { process.stdout.write(line + '\n') }

// Byte i of every test payload, so both sides can check content without sending a digest.
function pattern (offset, length) {
  const out = new Uint8Array(length)
  for (let i = 0; i < length; i++) out[i] = ((offset + i) * 31 + 7) & 0xff
  return out
}

async function send (stream, data) {
  if (!stream.send(data)) await stream.onDrain()
}

async function readAll (stream, onChunk) {
  for await (const buf of stream) onChunk(buf.subarray ? buf.subarray() : buf)
}

async function readLine (stream) {
  let text = ''
  for await (const buf of stream) {
    const bytes = buf.subarray ? buf.subarray() : buf
    text += Buffer.from(bytes).toString('latin1')
    const nl = text.indexOf('\n')
    if (nl >= 0) {
      const rest = Buffer.from(text.slice(nl + 1), 'latin1')
      if (rest.length > 0) stream.unshift(rest)
      return text.slice(0, nl)
    }
  }
  return text
}

async function securityModules (name) {
  if (name === 'tls') {
    const { tls } = await import('@libp2p/tls')
    return [tls()]
  }
  return [noise()]
}

async function transportModules (name) {
  if (name === 'quic') {
    const { quic } = await import('@chainsafe/libp2p-quic')
    return [quic()]
  }
  if (name === 'ws' || name === 'wss') {
    // wss serves TLS with the PEM files given as --cert and --key.
    const { webSockets } = await import('@libp2p/websockets')
    const { readFileSync } = await import('node:fs')
    const https = name === 'wss' ? { cert: readFileSync(option('cert')), key: readFileSync(option('key')) } : undefined
    return [webSockets({ https })]
  }
  return [tcp()]
}

const defaultListen = {
  quic: '/ip4/127.0.0.1/udp/0/quic-v1',
  ws: '/ip4/127.0.0.1/tcp/0/ws',
  wss: '/ip4/127.0.0.1/tcp/0/tls/ws'
}

// Circuit relay v2 and DCUtR, loaded only when asked for so the plain runs stay as they are:
//   --relay-service  serve as a relay (hop); relayed connections get no time or data limit
//                    unless --relay-limits asks for js-libp2p's default ones
//   --reserve ADDR   take a slot on that relay; prints CIRCUIT= lines, our addresses through it
//   --dcutr          upgrade relayed connections to direct ones
//   --announce ADDR  an address to announce as is: js-libp2p keeps public listen addresses
//                    to itself until something (AutoNAT) confirms them
// A /p2p-circuit address given to --dial is reached through its relay.
const relayService = process.argv.includes('--relay-service')
const reserveOn = option('reserve')
const holePunching = process.argv.includes('--dcutr')
const relaying = relayService || reserveOn != null || holePunching || (option('dial') ?? '').includes('/p2p-circuit')

async function relayTransports () {
  if (!relaying) return []
  const { circuitRelayTransport } = await import('@libp2p/circuit-relay-v2')
  return [circuitRelayTransport()]
}

async function relayServices () {
  const services = {}
  if (relayService) {
    const { circuitRelayServer } = await import('@libp2p/circuit-relay-v2')
    const applyDefaultLimit = process.argv.includes('--relay-limits')
    services.relay = circuitRelayServer({ reservations: { applyDefaultLimit } })
  }
  if (holePunching) {
    const { dcutr } = await import('@libp2p/dcutr')
    services.dcutr = dcutr()
  }
  return services
}

const transportName = option('transport', 'tcp')
const listen = option('listen', defaultListen[transportName] ?? '/ip4/127.0.0.1/tcp/0')
const node = await createLibp2p({
  addresses: {
    listen: [listen, ...(reserveOn != null ? [`${reserveOn}/p2p-circuit`] : [])],
    appendAnnounce: option('announce') != null ? [option('announce')] : []
  },
  transports: [...await transportModules(transportName), ...await relayTransports()],
  connectionEncrypters: await securityModules(option('security', 'noise')),
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping(), ...await relayServices() },
  connectionManager: { maxConnections: 300 }
})

const identified = new Map()
node.addEventListener('peer:identify', (evt) => {
  const d = evt.detail
  const info = {
    agent: d.agentVersion ?? '',
    protocolVersion: d.protocolVersion ?? '',
    protocols: [...(d.protocols ?? [])].sort().join(','),
    listen: (d.listenAddrs ?? []).map(a => a.toString()).join(','),
    observed: d.observedAddr ? d.observedAddr.toString() : ''
  }
  identified.set(d.peerId.toString(), info)
  say(`IDENTIFY=peer=${d.peerId} agent=${info.agent} version=${info.protocolVersion} protocols=${info.protocols} listen=${info.listen} observed=${info.observed}`)
})

// Relayed connections count as limited in js-libp2p when the relay announces a limit; the
// test protocols run over them all the same.
const limits = { maxInboundStreams: 256, maxOutboundStreams: 256, runOnLimitedConnection: true }
const streamOptions = { runOnLimitedConnection: true }
await node.handle(echoProtocol, async (stream) => {
  await readAll(stream, (bytes) => { stream.send(bytes) })
  await stream.close()
}, limits)
await node.handle(sinkProtocol, async (stream) => {
  const hash = createHash('sha256')
  let count = 0
  await readAll(stream, (bytes) => { hash.update(bytes); count += bytes.length })
  await send(stream, new TextEncoder().encode(`${count} ${hash.digest('hex')}\n`))
  await stream.close()
}, limits)
await node.handle(sourceProtocol, async (stream) => {
  const count = Number(await readLine(stream))
  for (let sent = 0; sent < count;) {
    const n = Math.min(1 << 20, count - sent)
    await send(stream, pattern(sent, n))
    sent += n
  }
  await stream.close()
}, limits)

say(`PEER=${node.peerId}`)
for (const a of node.getMultiaddrs()) say(`ADDR=${a}`)
if (reserveOn != null) {
  let circuits = []
  for (let i = 0; i < 200 && circuits.length === 0; i++) {
    circuits = node.getMultiaddrs().filter(a => a.toString().includes('/p2p-circuit'))
    if (circuits.length === 0) await new Promise(resolve => setTimeout(resolve, 50))
  }
  if (circuits.length === 0) say('RESERVE=error no circuit address after 10 s')
  for (const a of circuits) say(`CIRCUIT=${a}`)
}

const target = option('dial')
if (target) {
  try {
    const addr = multiaddr(target)
    const steps = (option('run', 'ping')).split(',')
    for (const step of steps) await runStep(addr, step)
    say('DONE=ok')
  } catch (err) {
    say(`DONE=error ${err.stack ?? err}`)
    process.exitCode = 1
  }
  await node.stop()
  process.exit()
}

async function runStep (addr, step) {
  const [name, arg] = step.split(':')
  const peer = addr.getComponents().findLast(c => c.name === 'p2p').value
  if (name === 'ping') {
    const rtt = await node.services.ping.ping(addr)
    say(`PING=${rtt}`)
  } else if (name === 'identify') {
    for (let i = 0; i < 100 && !identified.has(peer); i++) await new Promise(resolve => setTimeout(resolve, 50))
    if (!identified.has(peer)) throw new Error('no identify from the remote')
  } else if (name === 'echo') {
    const stream = await node.dialProtocol(addr, echoProtocol, streamOptions)
    const data = pattern(0, 100000)
    await send(stream, data)
    await stream.close()
    const chunks = []
    await readAll(stream, (bytes) => chunks.push(Buffer.from(bytes)))
    const got = Buffer.concat(chunks)
    say(`ECHO=${Buffer.compare(got, Buffer.from(data)) === 0 ? 'ok' : 'mismatch ' + got.length}`)
  } else if (name === 'sink') {
    // --sink-limit SECONDS ends the stream early; the receiver's count then checks what was sent.
    const limit = Number(option('sink-limit', 'Infinity')) * 1000
    const count = Number(arg)
    const stream = await node.dialProtocol(addr, sinkProtocol, streamOptions)
    const hash = createHash('sha256')
    const start = performance.now()
    let sent = 0
    while (sent < count && performance.now() - start < limit) {
      const chunk = pattern(sent, Math.min(1 << 20, count - sent))
      hash.update(chunk)
      await send(stream, chunk)
      sent += chunk.length
    }
    await stream.close()
    const answer = await readLine(stream)
    say(`SINK_BYTES=${sent}`)
    say(`SINK_SECONDS=${(performance.now() - start) / 1000}`)
    say(`SINK=${answer === `${sent} ${hash.digest('hex')}` ? 'ok' : 'mismatch ' + answer}`)
  } else if (name === 'source') {
    const count = Number(arg)
    const stream = await node.dialProtocol(addr, sourceProtocol, streamOptions)
    await send(stream, new TextEncoder().encode(`${count}\n`))
    await stream.close()
    let got = 0
    let ok = true
    await readAll(stream, (bytes) => {
      const want = pattern(got, bytes.length)
      if (Buffer.compare(Buffer.from(bytes), Buffer.from(want)) !== 0) ok = false
      got += bytes.length
    })
    say(`SOURCE=${ok && got === count ? 'ok' : `mismatch ${got}`}`)
  } else if (name === 'concurrent') {
    const n = Number(arg)
    const results = await Promise.all(Array.from({ length: n }, async (_, k) => {
      const stream = await node.dialProtocol(addr, echoProtocol, streamOptions)
      const data = pattern(k, 10000)
      await send(stream, data)
      await stream.close()
      const chunks = []
      await readAll(stream, (bytes) => chunks.push(Buffer.from(bytes)))
      return Buffer.compare(Buffer.concat(chunks), Buffer.from(data)) === 0
    }))
    say(`CONCURRENT=${results.every(Boolean) ? 'ok' : 'mismatch'}`)
  } else if (name === 'connections') {
    // How we reach the peer now: relayed addresses contain /p2p-circuit.
    say(`CONNECTIONS=${node.getConnections(peerIdFromString(peer)).map(c => c.remoteAddr.toString()).join(',')}`)
  } else if (name === 'direct') {
    // Waits (up to 20 s) for a connection to the peer that does not go through a relay.
    const isDirect = (c) => !c.remoteAddr.toString().includes('/p2p-circuit')
    let direct
    for (let i = 0; i < 400 && direct == null; i++) {
      direct = node.getConnections(peerIdFromString(peer)).find(isDirect)
      if (direct == null) await new Promise(resolve => setTimeout(resolve, 50))
    }
    say(`DIRECT=${direct != null ? direct.remoteAddr.toString() : 'none'}`)
  } else {
    throw new Error(`unknown step ${step}`)
  }
}
