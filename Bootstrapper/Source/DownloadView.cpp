#include "DownloadView.h"

DownloadView::DownloadView()
{
    setSize(744, 172);
}

DownloadView::~DownloadView() = default;

void DownloadView::startDownload()
{
}
