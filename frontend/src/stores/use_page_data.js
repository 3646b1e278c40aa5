import { computed, onMounted, ref, watch } from 'vue'
import { guard } from './guard.js'
import { notify_error } from '../utils/notify.js'

// Loading for a page that shows data from the management API: a loading
// flag, the page's gate state (while the running gate refuses, the page
// shows an empty state instead of an error), and a reload whenever the
// guard comes back up.
export function use_page_data(load) {
  const loading = ref(false)
  const gated = computed(() => guard.gate_closed || guard.running === false)

  async function reload(...args) {
    loading.value = true
    try {
      await load(...args)
    } catch (e) {
      if (e && e.status !== 403) notify_error(e)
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
