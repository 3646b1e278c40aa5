import { computed, onMounted, ref, watch } from 'vue'
import { guard } from './guard.js'

// Loading for a page that shows data from the management API: a loading
// flag, the page's gate state (while the running gate refuses, the page
// shows an empty state instead of an error), and a reload whenever the
// guard comes back up. The page itself shows a failed load's message next
// to its table (a list answer may carry data along with its failure).
export function use_page_data(load) {
  const loading = ref(false)
  const gated = computed(() => guard.gate_closed || guard.running === false)

  async function reload(...args) {
    loading.value = true
    try {
      await load(...args)
    } catch {
      // shown by the page
    } finally {
      loading.value = false
    }
  }

  onMounted(() => reload())
  watch(
    () => guard.generation,
    () => reload(),
  )
  return { loading, gated, reload }
}
