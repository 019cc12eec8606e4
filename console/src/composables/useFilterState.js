import { computed, reactive } from 'vue'
import { createRowFilter, emptyFilters, filtersActive } from '../lib/filters.js'

/** Filter fields of one table, with the rules that tie the preset to the search text. */
export function useFilterState(initial = emptyFilters(), deepIds = null) {
  const filters = reactive(initial)

  function setSearch(text) {
    filters.searchText = text
    if (filters.filterPreset && text !== filters.filterPreset) filters.filterPreset = ''
  }

  function choosePreset(pattern) {
    filters.filterPreset = pattern
    filters.searchText = pattern
  }

  function toggleMethod(method) {
    const at = filters.filterMethod.indexOf(method)
    if (at === -1) filters.filterMethod.push(method)
    else filters.filterMethod.splice(at, 1)
  }

  function reset() {
    Object.assign(filters, emptyFilters())
  }

  return {
    filters,
    // A plain copy of the fields: the predicate then depends on every one of them (the method
    // list changes in place) and runs over thousands of rows without reactive reads.
    matches: computed(() => createRowFilter({ ...filters, filterMethod: [...filters.filterMethod] }, deepIds?.value ?? null)),
    active: computed(() => filtersActive(filters)),
    setSearch,
    choosePreset,
    toggleMethod,
    reset,
  }
}
