import { EmptyState, Page, PageHeader } from './kit';

// A page of a part of Vesk that this build does not carry yet.
export function EmptyPage({ title, sub, line = 'This part of Vesk is not in this build yet.' }: { title: string; sub?: string; line?: string }) {
  return (
    <Page>
      <PageHeader title={title} sub={sub} />
      <EmptyState>{line}</EmptyState>
    </Page>
  );
}
