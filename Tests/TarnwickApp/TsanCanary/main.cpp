// Data races made on purpose in code of ours, each carried by the Qt
// machinery the application's own work passes through: a task on the thread
// pool, a future and its watcher, a queued call to the main thread, a QList's
// storage, an object moved to a thread of its own. Run with the
// application's suppressions, every one must still be reported; one that is
// not shows a suppression that would also hide a race of the application.
// Prints "tsan-canary: race NAME" before each race; NAME is on its stacks.
#include <atomic>
#include <cstdio>

#include <QCoreApplication>
#include <QFutureWatcher>
#include <QList>
#include <QMetaObject>
#include <QPromise>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QtConcurrent/QtConcurrentRun>

namespace tarnwick {
namespace {

// Two writes to one place from two threads. The second waits for the first
// by relaxed atomics, which order nothing for the checker; any lock the two
// threads share before (the pool's wake-ups are visible to it) cannot order
// the first write before the second.
struct Race {
    int own = 0;
    std::atomic<int*> place{&own};
    std::atomic<bool> firstDone{false};

    // Out of line, so that every access is a frame of ours.
    [[gnu::noinline]] void first(int value, int* at = nullptr) {
        if (at) place.store(at, std::memory_order_relaxed);
        *place.load(std::memory_order_relaxed) = value;
        firstDone.store(true, std::memory_order_relaxed);
    }
    void awaitFirst() const {
        while (!firstDone.load(std::memory_order_relaxed)) QThread::yieldCurrentThread();
    }
    [[gnu::noinline]] void second(int value) {
        awaitFirst();
        *place.load(std::memory_order_relaxed) = value;
    }
};

void announce(const char* name) {
    std::printf("tsan-canary: race %s\n", name);
    std::fflush(stdout);
}

// A pool task queues the main thread a call that writes, then writes too.
void raceThroughQueuedCall(QCoreApplication& app, Race& race) {
    announce("raceThroughQueuedCall");
    (void)QtConcurrent::run([&app, &race] {
        QMetaObject::invokeMethod(&app, [&race] { race.first(1); }, Qt::QueuedConnection);
        race.second(2);
    });
}

// The main thread writes when a watcher says the future finished, and the
// task writes after it reported its end.
void raceThroughFutureWatcher(QCoreApplication& app, Race& race) {
    announce("raceThroughFutureWatcher");
    auto* watcher = new QFutureWatcher<void>(&app);
    QObject::connect(watcher, &QFutureWatcherBase::finished, &app, [watcher, &race] {
        race.first(3);
        watcher->deleteLater();
    });
    auto promise = std::make_shared<QPromise<void>>();
    watcher->setFuture(promise->future());
    (void)QtConcurrent::run([promise, &race] {
        promise->start();
        promise->finish();
        race.second(4);
    });
}

// A QList's element written by a pool task while the main thread grows the
// list, which moves its elements (Qt reallocates them).
void raceInList(QList<int>& list, Race& race) {
    announce("raceInList");
    int* element = list.data() + 2;
    (void)QtConcurrent::run([element, &race] { race.first(5, element); });
    race.awaitFirst();
    list.append(6);
}

// An object moved to a thread of its own writes there, as the main thread
// does.
void raceThroughMovedObject(QCoreApplication& app, Race& race) {
    announce("raceThroughMovedObject");
    auto* thread = new QThread(&app);
    auto* worker = new QObject();
    worker->moveToThread(thread);
    QObject::connect(thread, &QThread::started, worker, [worker, &race] {
        race.first(9);
        worker->deleteLater();
        QThread::currentThread()->quit();
    });
    thread->start();
    race.second(10);
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // The tasks that wait for the main thread hold pool threads meanwhile.
    QThreadPool::globalInstance()->setMaxThreadCount(8);
    // Each race on memory of its own: the checker reports a place once.
    static tarnwick::Race queued, watched, listed, moved;
    QList<int> list(4);
    list.squeeze();
    tarnwick::raceThroughQueuedCall(app, queued);
    tarnwick::raceThroughFutureWatcher(app, watched);
    tarnwick::raceInList(list, listed);
    tarnwick::raceThroughMovedObject(app, moved);
    // The queued calls run on the main thread's next turns; then every task
    // has made its writes, and the program ends.
    QTimer::singleShot(1000, &app, [] {
        QThreadPool::globalInstance()->waitForDone();
        QCoreApplication::quit();
    });
    const int status = app.exec();
    for (QThread* thread : app.findChildren<QThread*>()) thread->wait();
    return status;
}
