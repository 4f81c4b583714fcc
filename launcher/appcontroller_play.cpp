// Play flow and playtime.
//
// STUB: the bodies below are placeholders until the play flow lands; they keep the controller's
// contract whole and do nothing else.

#include "launcher/appcontroller.h"

void AppController::play(qlonglong appId)
{
    Q_UNUSED(appId); // STUB
}

void AppController::prepareThenLaunch(qint64 appId, const QList<ql::PrerequisiteInfo> &missing)
{
    Q_UNUSED(appId); // STUB
    Q_UNUSED(missing);
}

void AppController::onPrerequisitesFinished(qint64 appId, bool ok, const QString &message,
                                            bool restartNeeded)
{
    Q_UNUSED(appId); // STUB
    Q_UNUSED(ok);
    Q_UNUSED(message);
    Q_UNUSED(restartNeeded);
}

void AppController::launch(qint64 appId, const ql::InstallRecord &record,
                           const ql::Manifest &manifest)
{
    Q_UNUSED(appId); // STUB
    Q_UNUSED(record);
    Q_UNUSED(manifest);
}

void AppController::onGameStarted(qlonglong appId)
{
    Q_UNUSED(appId); // STUB: rebuilds the list so "running" shows meanwhile.
    rebuildLibrary();
}

void AppController::onGameEnded(qlonglong appId, qlonglong seconds)
{
    Q_UNUSED(appId); // STUB
    Q_UNUSED(seconds);
    rebuildLibrary();
}

void AppController::flushPendingPlaytime()
{
    // STUB
}

void AppController::savePendingPlaytime()
{
    // STUB
}
