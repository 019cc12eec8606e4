import { afterEach, beforeEach, expect, test, vi } from 'vitest'
import { createLiveStream } from '../src/lib/liveStream.js'

class FakeEventSource {
  static opened = []
  constructor(url) {
    this.url = url
    this.closed = false
    this.listeners = {}
    FakeEventSource.opened.push(this)
  }
  addEventListener(name, listener) {
    ;(this.listeners[name] ||= []).push(listener)
  }
  close() {
    this.closed = true
  }
}

let listening
let received
let stream
const latest = () => FakeEventSource.opened.at(-1)

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  FakeEventSource.opened = []
  listening = true
  received = []
  stream = createLiveStream({
    onRecord: (r) => received.push(r),
    isListening: () => listening,
    EventSourceImpl: FakeEventSource,
  })
})
afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

test('records are parsed; messages that are not a JSON object are dropped', () => {
  stream.connect()
  expect(latest().url).toBe('/events')
  for (const data of ['{"id":"a"}', 'not json', 'null', '[1]', '7', '{"id":"b"}']) latest().onmessage({ data })
  expect(received).toEqual([{ id: 'a' }, { id: 'b' }])
})

test('a body-progress event brings its record in; one without a record object is dropped', () => {
  stream.connect()
  const progress = (data) => latest().listeners['body-progress'].forEach((listener) => listener({ data }))
  for (const data of ['{"id":"s","record":{"id":"s","status_code":200}}', '{"id":"t"}', '{"record":"x"}', 'nope']) progress(data)
  expect(received).toEqual([{ id: 's', status_code: 200 }])
})

test('an error closes the stream and opens a new one 2000 ms later; repeated errors restart the wait', () => {
  stream.connect()
  const first = latest()
  first.onerror(new Event('error'))
  expect(first.closed).toBe(true)
  vi.advanceTimersByTime(1500)
  first.onerror(new Event('error'))
  vi.advanceTimersByTime(1999)
  expect(FakeEventSource.opened).toHaveLength(1)
  vi.advanceTimersByTime(1)
  expect(FakeEventSource.opened).toHaveLength(2)
  expect(latest().closed).toBe(false)
})

test('no reconnection once listening is off, and connect does nothing while it is off', () => {
  stream.connect()
  latest().onerror(new Event('error'))
  listening = false
  vi.advanceTimersByTime(5000)
  expect(FakeEventSource.opened).toHaveLength(1)
  stream.connect()
  expect(FakeEventSource.opened).toHaveLength(1)
})

test('stop closes the stream and cancels a pending reconnection', () => {
  stream.connect()
  const first = latest()
  first.onerror(new Event('error'))
  stream.connect()
  const second = latest()
  second.onerror(new Event('error'))
  stream.stop()
  vi.advanceTimersByTime(5000)
  expect(FakeEventSource.opened).toHaveLength(2)
  expect(second.closed).toBe(true)
})

test('connecting again replaces the open stream', () => {
  stream.connect()
  const first = latest()
  stream.connect()
  expect(first.closed).toBe(true)
  expect(FakeEventSource.opened).toHaveLength(2)
})
