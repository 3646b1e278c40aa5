import { createRouter, createWebHistory } from 'vue-router'
import { session } from '../stores/session.js'

// Pages load on demand; the service answers index.html for any path under
// /web/ that names no file, so these paths can be opened directly.
export const PAGES = [
  { path: 'overview', name: 'overview', icon: 'Odometer', component: () => import('../views/OverviewPage.vue') },
  { path: 'devices', name: 'devices', icon: 'Monitor', component: () => import('../views/DevicesPage.vue') },
  { path: 'rules', name: 'rules', icon: 'Guide', component: () => import('../views/RulesPage.vue') },
  { path: 'logs', name: 'logs', icon: 'Document', component: () => import('../views/LogsPage.vue') },
  { path: 'centers', name: 'centers', icon: 'Connection', component: () => import('../views/CentersPage.vue') },
  { path: 'account', name: 'account', icon: 'User', component: () => import('../views/AccountPage.vue') },
]

export const router = createRouter({
  history: createWebHistory('/web/'),
  routes: [
    { path: '/login', name: 'login', component: () => import('../views/LoginPage.vue') },
    {
      path: '/',
      component: () => import('../layouts/AppFrame.vue'),
      redirect: '/overview',
      children: PAGES.map(({ path, name, component }) => ({ path, name, component })),
    },
    { path: '/:rest(.*)*', redirect: '/overview' },
  ],
})

router.beforeEach((to) => {
  if (to.name === 'login') return session.signed_in() ? { path: '/overview' } : true
  if (!session.signed_in()) {
    if (session.state.token) session.sign_out('expired')
    return { name: 'login', query: to.fullPath !== '/overview' ? { redirect: to.fullPath } : {} }
  }
  return true
})
