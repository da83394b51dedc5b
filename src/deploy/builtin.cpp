// The public ZENT network's deployment values, all of them. Values that are
// not known to us stay empty, never guessed: an empty pin makes the
// installer refuse the artefact, an empty contract keeps the worker off the
// chain.
#include "deploy/deploy.h"

namespace zent::deploy {

Network Builtin() {
  Network n;
  // Mirror 1 is the maker's own web host, mirror 2 the download server.
  n.Mirrors = {"https://zent.network/downloads", "https://dl.zent.network/downloads"};
  n.DownloadHosts = {
      "zent.network",
      "dl.zent.network",
      // Release pages and the hosts that serve their assets.
      "github.com",
      "objects.githubusercontent.com",
      "github-releases.githubusercontent.com",
      "release-assets.githubusercontent.com",
      // Folding@home's own download server.
      "download.foldingathome.org",
  };
  n.EarningsURL = "https://zent.network/pool/";
  n.FAHTeamPage = "https://apps.foldingathome.org/team";
  // The ledger contract's address and the chain ID have not been published
  // to us: LedgerContract and ChainID stay empty.

  // No release key has been published to us: ReleaseKey stays empty and the
  // worker never updates itself. Where the network publishes its releases
  // once it signs them:
  n.ReleaseManifest = "zent-gpu-worker/manifest.json";

  // The miner package's release repository is not known either: its URLs
  // and digests stay empty. Rigel and the Folding@home client are published
  // at the addresses below; their digests are not known to us.
  n.Pins.Rigel.Windows.URL = "https://github.com/rigelminer/rigel/releases/download/1.23.2/rigel-1.23.2-win.zip";
  n.Pins.Rigel.Linux.URL = "https://github.com/rigelminer/rigel/releases/download/1.23.2/rigel-1.23.2-linux.tar.gz";
  n.Pins.FAHClient.Windows.URL =
      "https://download.foldingathome.org/releases/public/fah-client/windows-10-64bit/release/"
      "fah-client_8.5.6-64bit-release.tar.bz2";
  n.Pins.FAHClient.Linux.URL =
      "https://download.foldingathome.org/releases/public/fah-client/debian-10-64bit/release/"
      "fah-client_8.5.6-64bit-release.tar.bz2";
  return n;
}

}  // namespace zent::deploy
