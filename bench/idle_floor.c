/* The floor for the idle agent's memory: a C program linked (by bench/idle_agent.sh) against
 * the same shared libraries as the agent that keeps one MQTT session with the Paho async client
 * and publishes one small message a second, as the agent's heartbeat does. What it costs is what
 * the libraries cost; what the agent holds above it is its own.
 * Usage: idle_floor tcp://127.0.0.1:PORT CLIENT_ID */
#include <MQTTAsync.h>

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static volatile sig_atomic_t stop = 0;
static volatile int connected = 0;

static void on_stop(int sig) {
    (void)sig;
    stop = 1;
}

static void on_connect(void* context, MQTTAsync_successData* response) {
    (void)context;
    (void)response;
    connected = 1;
}

static void on_connect_failure(void* context, MQTTAsync_failureData* response) {
    (void)context;
    fprintf(stderr, "idle_floor: connect failed (%d)\n", response ? response->code : 0);
    stop = 1;
}

static void on_lost(void* context, char* cause) {
    (void)context;
    (void)cause;
    connected = 0;
}

static int on_message(void* context, char* topic, int topic_len, MQTTAsync_message* message) {
    (void)context;
    (void)topic_len;
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topic);
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: idle_floor URI CLIENT_ID\n");
        return 2;
    }
    signal(SIGTERM, on_stop);
    signal(SIGINT, on_stop);
    MQTTAsync client;
    if (MQTTAsync_create(&client, argv[1], argv[2], MQTTCLIENT_PERSISTENCE_NONE, NULL) !=
        MQTTASYNC_SUCCESS)
        return 1;
    MQTTAsync_setCallbacks(client, NULL, on_lost, on_message, NULL);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = 60;
    options.cleansession = 1;
    options.automaticReconnect = 1;
    options.onSuccess = on_connect;
    options.onFailure = on_connect_failure;
    if (MQTTAsync_connect(client, &options) != MQTTASYNC_SUCCESS)
        return 1;
    char topic[256];
    snprintf(topic, sizeof topic, "floor/%s/heartbeat", argv[2]);
    while (!stop) {
        if (connected) {
            char payload[128];
            int n = snprintf(payload, sizeof payload, "{\"ts\":%ld}", (long)time(NULL));
            MQTTAsync_send(client, topic, n, payload, 1, 0, NULL);
        }
        sleep(1);
    }
    MQTTAsync_disconnectOptions dopts = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(client, &dopts);
    MQTTAsync_destroy(&client);
    return 0;
}
