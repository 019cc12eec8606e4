// The pieces of text the JSON tree shows for one parsed value. Everything is plain text;
// the component renders it as text, so markup inside keys or strings stays inert.

export function nodeKind(value) {
  if (value === null) return 'null'
  if (Array.isArray(value)) return 'array'
  return typeof value // 'boolean', 'number', 'string' or 'object'
}

export function isBranch(value) {
  const kind = nodeKind(value)
  return kind === 'array' || kind === 'object'
}

export function scalarText(value) {
  return typeof value === 'string' ? JSON.stringify(value) : String(value)
}

/** "[ ]" / "{ }" for empty containers, else null. */
export function emptyText(value) {
  if (Array.isArray(value)) return value.length ? null : '[ ]'
  return Object.keys(value).length ? null : '{ }'
}

/** Shown between the node's own brackets while it is collapsed. */
export function collapsedSummary(value) {
  return Array.isArray(value) ? value.length + ' items' : Object.keys(value).length + ' keys'
}

export function brackets(value) {
  return Array.isArray(value) ? ['[', ']'] : ['{', '}']
}

/** Children with their key label (objects) and the separator that follows them. */
export function children(value) {
  if (Array.isArray(value)) {
    return value.map((item, i) => ({ key: null, value: item, separator: i < value.length - 1 ? ',' : '' }))
  }
  return Object.entries(value).map(([key, item]) => ({ key: JSON.stringify(key), value: item, separator: ',' }))
}
