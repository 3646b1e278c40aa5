import { createApp } from 'vue'
import 'element-plus/theme-chalk/base.css'
import 'element-plus/theme-chalk/el-message.css'
import 'element-plus/theme-chalk/el-message-box.css'
import 'element-plus/theme-chalk/el-overlay.css'
import 'element-plus/theme-chalk/el-loading.css'
import './style.css'
import App from './App.vue'
import { router } from './router/index.js'
import { i18n, set_locale } from './i18n/index.js'
import { hooks } from './api/index.js'
import { session } from './stores/session.js'
import { gate_closed, stop_polling } from './stores/guard.js'

hooks.unauthorized = (message, reason) => {
  stop_polling()
  session.sign_out(reason, message)
  if (router.currentRoute.value.name !== 'login') {
    const back = router.currentRoute.value.fullPath
    router.replace({ name: 'login', query: back && back !== '/' ? { redirect: back } : {} })
  }
}
hooks.gate_closed = (message) => gate_closed(message)

set_locale(i18n.global.locale.value)
createApp(App).use(i18n).use(router).mount('#app')
