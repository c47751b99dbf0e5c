import { describe, expect, it } from 'vitest';
import { chatWindowURL, dbWindowURL, iconURL, sessionWindowURL, windowQuery } from './contract';

describe('window pages', () => {
  it('reads each kind of window from its query values', () => {
    expect(windowQuery('')).toEqual({ win: 'main' });
    expect(windowQuery('?win=session&wn=s1&dir=%2Fhome%2Fa+b&sid=ab12')).toEqual({
      win: 'session', wn: 's1', dir: '/home/a b', sid: 'ab12',
    });
    expect(windowQuery('?win=db&wn=d1&file=%2Ftmp%2Fx.db')).toEqual({ win: 'db', wn: 'd1', cid: undefined, file: '/tmp/x.db' });
    expect(windowQuery('?win=chat')).toEqual({ win: 'chat' });
    expect(windowQuery('?win=bogus')).toEqual({ win: 'main' });
  });

  it('writes query-escaped page addresses', () => {
    expect(sessionWindowURL('s 1', '/home/a&b')).toBe('/?win=session&wn=s+1&dir=%2Fhome%2Fa%26b');
    expect(sessionWindowURL('s1', undefined, 'ab')).toBe('/?win=session&wn=s1&sid=ab');
    expect(dbWindowURL('d', { cid: '7' })).toBe('/?win=db&wn=d&cid=7');
    expect(dbWindowURL('d', { file: '/x y.db' })).toBe('/?win=db&wn=d&file=%2Fx+y.db');
    expect(chatWindowURL).toBe('/?win=chat');
  });

  it('addresses icons by name and modification stamp', () => {
    expect(iconURL('abc.png', 1700000000123456789n)).toBe('/vesk-icon/abc.png?v=' + (1700000000123456789n).toString(36));
  });
});
