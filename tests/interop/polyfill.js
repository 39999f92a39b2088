// js-libp2p 3.x targets Node 22; Debian's Node 20 lacks Promise.withResolvers. Import this
// module before libp2p.
if (typeof Promise.withResolvers !== 'function') {
  Promise.withResolvers = function withResolvers () {
    let resolve, reject
    const promise = new Promise((res, rej) => { resolve = res; reject = rej })
    return { promise, resolve, reject }
  }
}
