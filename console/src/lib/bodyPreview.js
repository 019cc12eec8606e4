// How a body is previewed: nothing, a JSON tree, or plain text.

export function previewOf(body) {
  if (body == null || body === '') return { kind: 'empty' }
  const text = String(body)
  if (text[0] === '{' || text[0] === '[') {
    try {
      return { kind: 'json', value: JSON.parse(text) }
    } catch {
      // not JSON after all: shown as text
    }
  }
  return { kind: 'text', text }
}

export const TRUNCATION_MARKER = '[truncated]'
// What the capture appends to a body it kept only the start of.
export const REQUEST_CUT_MARKER = '\n... [已截断]'
export const RESPONSE_CUT_MARKER = '\n... ' + TRUNCATION_MARKER

export function isTruncated(body) {
  return typeof body === 'string' && body.endsWith(TRUNCATION_MARKER)
}
