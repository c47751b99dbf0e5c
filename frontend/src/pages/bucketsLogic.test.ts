import { describe, expect, it } from 'vitest';
import { bucketCrumbs, dropPaths, sizeText } from './bucketsLogic';

describe('bucket page rules', () => {
  it('makes one crumb per folder level under the top', () => {
    expect(bucketCrumbs('')).toEqual([{ folder: '', label: 'Top' }]);
    expect(bucketCrumbs('a/b c/')).toEqual([
      { folder: '', label: 'Top' },
      { folder: 'a/', label: 'a' },
      { folder: 'a/b c/', label: 'b c' },
    ]);
  });

  it('takes local paths from a dropped uri list and nothing else', () => {
    const list = '# a comment\r\nfile:///home/me/My%20Files/a%23b.txt\r\nhttps://example.com/x\r\nfile://other-host/etc/passwd\r\nfile:///tmp/dir\r\n';
    expect(dropPaths(list)).toEqual(['/home/me/My Files/a#b.txt', '/tmp/dir']);
  });

  it('writes sizes in binary units', () => {
    expect([0, 1023, 1024, 1536, 10 * 1024 * 1024, 5 * 1024 ** 3].map(sizeText)).toEqual(['0 B', '1023 B', '1.0 KB', '1.5 KB', '10 MB', '5.0 GB']);
  });
});
