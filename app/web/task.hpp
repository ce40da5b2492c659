#pragma once
// TaskRoutes, the task routes: thin handlers over the task manager, made at start-up
// with the manager and the cache they serve. They keep no state of their own;
// Include, Remove, Restore and Compress may block on the manager's lock, and
// Image holds the image's own lock while it picks and opens the file to send
// (making the thumbnail first, if need be), not while it sends it.
#include <nlohmann/json.hpp>

#include "app/task/added_paths.hpp"
#include "app/task/cache.hpp"
#include "app/task/task_manager.hpp"
#include "app/web/context.hpp"

namespace web {

class TaskRoutes {
public:
    // added: the paths kept across runs (none: /added lists none).
    TaskRoutes(task::TaskManager& manager, const task::Cache& cache, const task::AddedPaths* added = nullptr)
        : manager_(manager), cache_(cache), added_(added) {}

    void Include(Context& context);
    void Remove(Context& context);
    void Restore(Context& context);
    // POST /compress: the images are queued; with "again": true a result of
    // ours is restored first and compressed anew under today's settings.
    void Compress(Context& context);
    // POST /pause and POST /resume: {"ack":true,"paused":…}, the service's
    // state after the call; asking for the state it is in already changes
    // nothing.
    void Pause(Context& context);
    void Resume(Context& context);
    // POST /stop: the waiting images leave the queue, not the list:
    // {"ack":true,"stopped":[ids…]}.
    void Stop(Context& context);
    // POST /forget: the images are kept compressed, their originals let go.
    void Forget(Context& context);
    // GET /cache: what the cache folder holds, by kind: {"originals":{"bytes":…,"files":…},…}.
    void Cache(Context& context);
    // GET /images: {"files":[…],"paused":…}.
    void RegisterImages(Context& context);
    // GET /image/:id/:type; a thumbnail fits a square of the query's size
    // (16 to 400 pixels, 400 when none is given; else 400 Bad Request).
    void Image(Context& context);
    // GET /added: {"encodedPaths":[…],"paths":[…]}, the paths of the list
    // kept from run to run, in byte order, as text and percent-encoded.
    void Added(Context& context);

private:
    task::TaskManager& manager_;
    const task::Cache& cache_;
    const task::AddedPaths* added_;
};

// The image records of a reply: id, path, originalSize, and compressedSize
// while compressed; originalLetGo when it was kept compressed; encodedPath
// (its bytes, as PercentEncodePath gives them) when the path is not UTF-8;
// profile (and done, what the tools did) once it was compressed under a
// setting. Reads the records without their locks.
// The images as a JSON array of image records, compact, keys in byte order.
std::string jsonableTaskImages(const task::ImageList& images);
// The same array appended to out.
void AppendTaskImages(std::string& out, const task::ImageList& images);

}  // namespace web
