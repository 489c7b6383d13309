// Windows opened from the board and the workflow page: review and publish, steps, run records,
// trash, renaming, moving to the trash and webhook settings. Not built yet: their buttons stay
// disabled until their actions ("review", "record", "step", ...) are registered.
// The capability list is shared with the workflow page's permissions panel.
'use strict';

TW.views.register('capabilities', (() => {
  const CAPABILITY_OPS = {
    mail: '通过 Mail 发邮件给',
    list: '列出文件名和大小',
    read: '读取文件',
    write: '写入文件',
    network: '访问网站',
    credential: '使用凭证',
    model: '发送输入给凭证中的模型',
  };

  function capabilityList(capabilities) {
    if (!capabilities || !capabilities.length) return TW.h('p', { class: 'muted' }, '此版本无需额外授权。');
    return TW.h('ul', { class: 'caps' }, capabilities.map((cap) => {
      const at = cap.indexOf(':');
      const op = at < 0 ? cap : cap.slice(0, at);
      const rest = at < 0 ? '' : cap.slice(at + 1);
      return TW.h('li', null, TW.h('span', null, CAPABILITY_OPS[op] || op), rest ? TW.h('code', null, rest) : null);
    }));
  }

  return { list: capabilityList };
})());
