// A js-libp2p peer for the interoperability tests. It listens or dials as the arguments say
// and reports what happened as NAME=value lines on standard output.
//
//   node peer.js [--security noise|tls] [--transport tcp|quic] [--listen ADDR]
//                [--dial ADDR/p2p/ID --run step,step,...]
//
// Steps: ping, identify, echo, sink:BYTES, source:BYTES, concurrent:N.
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
  return [tcp()]
}

const transportName = option('transport', 'tcp')
const listen = option('listen', transportName === 'quic' ? '/ip4/127.0.0.1/udp/0/quic-v1' : '/ip4/127.0.0.1/tcp/0')
const node = await createLibp2p({
  addresses: { listen: [listen] },
  transports: await transportModules(transportName),
  connectionEncrypters: await securityModules(option('security', 'noise')),
  streamMuxers: [yamux()],
  services: { identify: identify(), ping: ping() },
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

const limits = { maxInboundStreams: 256, maxOutboundStreams: 256 }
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
    const stream = await node.dialProtocol(addr, echoProtocol)
    const data = pattern(0, 100000)
    await send(stream, data)
    await stream.close()
    const chunks = []
    await readAll(stream, (bytes) => chunks.push(Buffer.from(bytes)))
    const got = Buffer.concat(chunks)
    say(`ECHO=${Buffer.compare(got, Buffer.from(data)) === 0 ? 'ok' : 'mismatch ' + got.length}`)
  } else if (name === 'sink') {
    const count = Number(arg)
    const stream = await node.dialProtocol(addr, sinkProtocol)
    const hash = createHash('sha256')
    for (let sent = 0; sent < count;) {
      const chunk = pattern(sent, Math.min(1 << 20, count - sent))
      hash.update(chunk)
      await send(stream, chunk)
      sent += chunk.length
    }
    await stream.close()
    const answer = await readLine(stream)
    say(`SINK=${answer === `${count} ${hash.digest('hex')}` ? 'ok' : 'mismatch ' + answer}`)
  } else if (name === 'source') {
    const count = Number(arg)
    const stream = await node.dialProtocol(addr, sourceProtocol)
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
      const stream = await node.dialProtocol(addr, echoProtocol)
      const data = pattern(k, 10000)
      await send(stream, data)
      await stream.close()
      const chunks = []
      await readAll(stream, (bytes) => chunks.push(Buffer.from(bytes)))
      return Buffer.compare(Buffer.concat(chunks), Buffer.from(data)) === 0
    }))
    say(`CONCURRENT=${results.every(Boolean) ? 'ok' : 'mismatch'}`)
  } else {
    throw new Error(`unknown step ${step}`)
  }
}
