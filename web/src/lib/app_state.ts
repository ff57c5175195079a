// How title pages word what Radarr and Sonarr say of a title.

export interface AppDownload {
  state: string;
  progress: number;
  message?: string;
}

// "Downloading 42 %", "Queued", "Importing" or "Download failed: …".
export function downloadText(d: AppDownload): string {
  switch (d.state) {
    case 'queued':
      return 'Queued';
    case 'importing':
      return 'Importing';
    case 'failed':
      return d.message ? `Download failed: ${d.message}` : 'Download failed';
    default:
      return `Downloading ${Math.round(Math.min(1, Math.max(0, d.progress)) * 100)} %`;
  }
}
