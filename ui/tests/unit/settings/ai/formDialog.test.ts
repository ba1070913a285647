import { afterEach, describe, expect, it } from 'vitest'
import { mount } from '@vue/test-utils'
import FormDialog from '@/settings/ai/FormDialog.vue'
import { useToast } from '@/shell/toast'
import { messages, settle } from '../../helpers'

afterEach(() => {
  document.body.innerHTML = ''
  useToast().toastState.message = ''
})

/** Opens the dialog with `submit` and `complete`; answers its save button, the sends and the events. */
function open(submit: () => Promise<unknown>, complete?: () => boolean) {
  let sends = 0
  const dialog = mount(FormDialog, {
    props: {
      modelValue: true,
      title: '添加',
      kind: 'model',
      complete,
      submit: () => {
        sends++
        return submit()
      },
    },
    slots: { default: '<input class="field" />' },
    global: { plugins: [messages('zh')] },
    attachTo: document.body,
  })
  const saveButton = () => document.querySelector<HTMLButtonElement>('.model-save')!
  return { dialog, saveButton, sends: () => sends }
}

describe('FormDialog', () => {
  it('sends one request at a time and reports success once it is answered', async () => {
    let answer!: () => void
    const { dialog, saveButton, sends } = open(() => new Promise<void>((resolve) => (answer = resolve)))
    saveButton().click()
    await settle()
    expect(saveButton().disabled).toBe(true)
    saveButton().click()
    await settle()
    expect(sends()).toBe(1)
    expect(dialog.emitted('saved')).toBeUndefined()
    answer()
    await settle()
    expect(dialog.emitted('saved')).toHaveLength(1)
    expect(saveButton().disabled).toBe(false)
  })

  it.each([
    { name: 'an incomplete form is refused before any request', submit: () => Promise.resolve(), complete: () => false, toast: '请填写所有必填项', sent: 0 },
    { name: 'a failure shows its text and keeps the dialog open', submit: () => Promise.reject('供应商不存在'), complete: undefined, toast: '供应商不存在', sent: 1 },
  ])('$name', async ({ submit, complete, toast, sent }) => {
    const { dialog, saveButton, sends } = open(submit, complete)
    saveButton().click()
    await settle()
    expect(sends()).toBe(sent)
    expect(useToast().toastState).toMatchObject({ message: toast, type: 'error' })
    expect(dialog.emitted('saved')).toBeUndefined()
    expect(dialog.emitted('update:modelValue')).toBeUndefined()
    expect(saveButton().disabled).toBe(false)
  })

  it('cancel and the cross ask to close', () => {
    const { dialog } = open(() => Promise.resolve())
    document.querySelector<HTMLElement>('.model-cancel')!.click()
    document.querySelector<HTMLElement>('.modal-close')!.click()
    expect(dialog.emitted('update:modelValue')).toEqual([[false], [false]])
  })
})
