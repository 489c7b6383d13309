// The timer route over HTTP against the real program: saving a timer, its checks and their
// statuses, and the card's view of it. When timers fire is covered by the unit tests, which
// drive the loop's clock.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { openSession } from './lib/session.mjs';

const INVALID = '工作流定义无效：';

function json(res) {
  assert.equal(res.headers['content-type'], 'application/json; charset=utf-8', res.body);
  return JSON.parse(res.body);
}

test('timers: save, checks, conflicts and the card view', async (t) => {
  const s = await openSession(t);
  const save = (body, id = 'inventory') => s.post(`/api/workflows/${id}/schedule`, body);
  const card = async () => json(await s.get('/api/state')).workflows.find((w) => w.id === 'inventory');
  const daily = { mode: 'daily', time: '09:00', timezone: 'Asia/Shanghai' };

  // Nothing published yet.
  assert.equal((await save({ version: 1, revision: 0, plan: daily })).status, 404);
  assert.equal((await s.post('/api/workflows/inventory/publish', { version: 1 })).status, 200);

  const refused = [
    [{ ...daily, time: '9:00' }, '每日运行时间需要使用 24 小时制 HH:MM'],
    [{ ...daily, timezone: 'Local' }, '请指定每日运行所用的时区'],
    [{ ...daily, timezone: 'localtime' }, '无法识别每日运行所用的时区'],
    [{ ...daily, timezone: '../../etc/passwd' }, '无法识别每日运行所用的时区'],
    [{ mode: 'weekly', time: '09:00', timezone: 'Asia/Shanghai', weekdays: [] }, '请至少选择一周中的一天'],
    [{ mode: 'monthly', time: '09:00', timezone: 'Asia/Shanghai', monthDay: 32 }, '每月日期应在 1 至 31 之间'],
    [{ mode: 'interval', minutes: 0 }, '请输入至少 1 分钟的有效间隔'],
    [{ mode: 'once', time: '02:30', timezone: 'Europe/Berlin', date: '2030-03-31' }, '请选择该时区内有效的日期和时间'],
    [{ mode: 'once', time: '09:00', timezone: 'Asia/Shanghai', date: '2020-01-01' }, '请选择将来的执行时间'],
    [{ mode: 'hourly' }, '请选择定时方式'],
  ];
  for (const [plan, message] of refused) {
    const res = await save({ version: 1, revision: 0, plan });
    assert.equal(res.status, 400, JSON.stringify(plan));
    assert.equal(json(res).error, INVALID + message);
  }
  // Unknown keys in the request or in the plan are refused.
  assert.equal(json(await save({ version: 1, revision: 0, plan: daily, extra: 1 })).error, '请求需要有效 JSON');
  assert.equal(json(await save({ version: 1, revision: 0, plan: { ...daily, hour: 9 } })).error, '请求需要有效 JSON');

  const ok = await save({ version: 1, revision: 0, plan: { mode: 'weekly', time: '09:00', timezone: 'Asia/Shanghai', weekdays: [5, 1] } });
  assert.equal(ok.status, 200, ok.body);
  assert.deepEqual(json(ok), { ok: true });
  const timer = (await card()).timer;
  assert.equal(timer.mode, 'weekly');
  assert.deepEqual(timer.weekdays, [1, 5]);
  assert.equal(timer.revision, 1);
  assert.ok(timer.anchor > 28000000, String(timer.anchor));
  assert.equal(timer.issue, undefined);

  // The revision the caller saw must be the stored one; a stale version conflicts too.
  assert.equal((await save({ version: 1, revision: 0, plan: daily })).status, 409);
  assert.equal((await save({ version: 2, revision: 1, plan: daily })).status, 409);

  // A once timer shows its instant in its own zone.
  assert.equal((await save({ version: 1, revision: 1, plan: { mode: 'once', time: '02:30', timezone: 'Europe/Berlin', date: '2030-10-27' } })).status, 200);
  const once = (await card()).timer;
  assert.equal(once.revision, 2);
  assert.equal(once.onceAt, '2030-10-27T02:30:00+02:00');
});
