/*
 * Shows the same parameters twice, in the base view and on a wall of cells. The wall gets its
 * content from the engine's parameter cache, at construction and on each reload, and from live
 * messages in between. An override runs the base class first and then hands the same data to the
 * wall.
 */
#include "GUI/DHDECPStatusForm.h"

#include <QTabWidget>

#include "Classes/Engine.h"
#include "GUI/ParameterWall.h"
#include "Protocols/DHDECP/DHDECPConnection.h"
#include "Protocols/DHDECP/VirtualCoreConnection.h"

namespace quintor {

namespace {

const bool gRegistered = [] {
  TBaseConnectionStatusForm::Register<TDHDECPStatusForm>(TDHDECPConnectionConfigData::Attributes());
  TBaseConnectionStatusForm::Register<TDHDECPStatusForm>(TVirtualCoreConnectionConfigData::Attributes());
  return true;
}();

}  // namespace

TDHDECPStatusForm::TDHDECPStatusForm(QWidget* iParent, TEngine& iEngine, const std::string& iConnectionID)
    : TBaseConnectionStatusForm(iParent, iEngine, iConnectionID),
      fWall(new TParameterWall(nullptr, iConnectionID, WallSize, WallSize)) {
  Pages()->addTab(fWall, QStringLiteral("Logic Wall"));
  // The index doubles as the logic number, so cell 65 carries logic/65; 64 x 64 cells are numbered
  // 0 to 4095, which makes 4095 the last index that fits.
  for (int i = 1; i <= WallLogicCount; ++i) fWall->SetParameter(i, "logic/" + std::to_string(i));
  FeedWallFromCache();
}

void TDHDECPStatusForm::FeedWallFromCache() {
  for (const TParameterCacheItem& item : fEngine.GetParameterCache().GetParameterCache(fConnectionID)) {
    fWall->ParameterInfoReceived(item.Info);
    fWall->ParameterStateReceived(item.Info.ID, item.State);
  }
}

void TDHDECPStatusForm::ReloadParameters() {
  TBaseConnectionStatusForm::ReloadParameters();
  // Clearing has to precede the feed, or it would wipe the states just taken from the cache.
  fWall->ResetStates();
  FeedWallFromCache();
}

void TDHDECPStatusForm::DeclareParameterReceived(const TDeclareParameterMessage& iMessage) {
  TBaseConnectionStatusForm::DeclareParameterReceived(iMessage);
  fWall->ParameterInfoReceived(iMessage.Info);
}

void TDHDECPStatusForm::ParameterStateReceived(const TParameterStateChangeMessage& iMessage) {
  TBaseConnectionStatusForm::ParameterStateReceived(iMessage);
  fWall->ParameterStateReceived(iMessage.Parameter, iMessage.State);
}

}  // namespace quintor
